// Native notifications through libnotify (the freedesktop.org notification service on the
// session bus). The title is plain text; the body is markup-escaped when the server announces
// "body-markup", since file names and rule names come from outside. A replacement is the
// service's own (Notify with the id to replace); closing is CloseNotification by id.
//
// Thread safety: show and close may be called from any thread; calls are serialised. Each
// call initialises libnotify and lets go of it at the end (so a notification service that was
// restarted or started late is found): use one notifier per process and libnotify nowhere
// else.
//
// Errors: show's failure is classified from GLib's error: no session bus (the bus cannot be
// had), no notification service (the bus has no owner of the name and cannot start one), the
// service full (org.freedesktop.Notifications.MaxNotificationsExceeded), no answer (a time-out),
// another refusal of the service (with its own message, the bus error name stripped), or a
// failure on this side (with GLib's message). close reports nothing.
#pragma once

#include <mutex>
#include <string>
#include <string_view>

#include "agent/agent_seam.h"

namespace quenvor::desktop {

class LibnotifyNotifier final : public Notifier {
 public:
  // `app_name` names the program to the notification service.
  explicit LibnotifyNotifier(std::string app_name = "Quenvor");
  std::expected<NotificationId, NotificationFailure> show(std::string_view title,
                                                          std::string_view body,
                                                          NotificationId replaces = 0) override;
  void close(NotificationId id) override;

 private:
  std::string app_name_;
  std::mutex mutex_;
};

}  // namespace quenvor::desktop
