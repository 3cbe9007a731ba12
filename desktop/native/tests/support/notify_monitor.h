// Records the notifications shown on the test session's bus without being a notification
// daemon itself: a bus monitor (org.freedesktop.DBus.Monitoring) on a connection of its own
// sees every Notify call beside the one daemon that answers it.
#pragma once

#include <chrono>
#include <mutex>
#include <string>
#include <vector>

#include <gio/gio.h>

namespace quenvor::desktop {

struct NotifyCall {
  std::string app_name;
  unsigned replaces = 0;  // the id of the notification it replaces; 0 for a new one
  std::string summary;
  std::string body;
  std::chrono::steady_clock::time_point seen;  // when the monitor saw it
};

class NotifyMonitor {
 public:
  // Monitoring has begun when the constructor returns, unless watching() is false.
  NotifyMonitor();
  ~NotifyMonitor();
  NotifyMonitor(const NotifyMonitor&) = delete;
  NotifyMonitor& operator=(const NotifyMonitor&) = delete;

  bool watching() const { return watching_; }
  // Why monitoring could not begin.
  const std::string& error() const { return error_; }
  // Every Notify call seen so far, in order.
  std::vector<NotifyCall> calls() const;

 private:
  // Runs on GDBus's worker thread for every incoming message.
  static GDBusMessage* on_message(GDBusConnection* connection, GDBusMessage* message,
                                  gboolean incoming, gpointer self);

  GDBusConnection* connection_ = nullptr;
  guint filter_ = 0;
  bool watching_ = false;
  std::string error_;
  mutable std::mutex mutex_;
  std::vector<NotifyCall> calls_;
};

}  // namespace quenvor::desktop
