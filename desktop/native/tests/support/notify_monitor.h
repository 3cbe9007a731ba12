// Records the notifications shown on the test session's bus without being a notification
// daemon itself: a bus monitor (org.freedesktop.DBus.Monitoring) on a connection of its own
// sees every Notify call with the id the daemon answered, and every NotificationClosed signal,
// of the one daemon there is.
#pragma once

#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <gio/gio.h>

namespace quenvor::desktop {

struct NotifyCall {
  std::string app_name;
  std::string summary;
  std::string body;
  // The notification's id, once the daemon's answer has been seen.
  std::optional<std::uint32_t> id;
  // Who called, and the call's serial: what the answer refers to.
  std::string sender;
  std::uint32_t serial = 0;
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
  // How many notifications the daemon has closed (expired, dismissed or closed by call).
  std::size_t closed() const;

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
  std::size_t closed_ = 0;
};

}  // namespace quenvor::desktop
