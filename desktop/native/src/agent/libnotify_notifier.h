// Native notifications through libnotify (the freedesktop.org notification service on the
// session bus). The title is plain text; the body is markup-escaped when the server announces
// "body-markup", since file names and rule names come from outside.
//
// Thread safety: show may be called from any thread; calls are serialised. Each show
// initialises libnotify and lets go of it at the end (so a notification service that was
// restarted or started late is found): use one notifier per process and libnotify nowhere
// else.
//
// Errors: the facility's own texts (no session bus, no notification service, a refused call),
// returned unchanged.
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
  std::expected<void, std::string> show(std::string_view title, std::string_view body) override;

 private:
  std::string app_name_;
  std::mutex mutex_;
};

}  // namespace quenvor::desktop
