#include "agent/libnotify_notifier.h"

#include <memory>

#include <libnotify/notify.h>

namespace quenvor::desktop {
namespace {

// The icon and the desktop entry of the installed program (its hicolor icons and
// share/applications/quenvor-desktop.desktop); a server without them shows none.
constexpr const char* kIconName = "quenvor-desktop";
constexpr const char* kDesktopEntry = "quenvor-desktop";

bool server_supports_body_markup() {
  GList* caps = notify_get_server_caps();
  bool found = false;
  for (GList* item = caps; item != nullptr; item = item->next) {
    if (g_strcmp0(static_cast<const char*>(item->data), "body-markup") == 0) found = true;
  }
  g_list_free_full(caps, g_free);
  return found;
}

struct GErrorFree {
  void operator()(GError* e) const { g_error_free(e); }
};
struct GObjectUnref {
  void operator()(gpointer o) const { g_object_unref(o); }
};
struct GFree {
  void operator()(gchar* s) const { g_free(s); }
};

}  // namespace

LibnotifyNotifier::LibnotifyNotifier(std::string app_name) : app_name_(std::move(app_name)) {}

std::expected<void, std::string> LibnotifyNotifier::show(std::string_view title,
                                                         std::string_view body) {
  std::lock_guard lock(mutex_);
  // libnotify binds its proxy to the service's unique bus name when it is made, and learns of
  // a restarted service only through a main loop of the thread that made it (an agent thread
  // has none). So every show starts afresh and ends by letting go, and a notification
  // service that was restarted or started late is found.
  if (!notify_init(app_name_.c_str())) {
    return std::unexpected(std::string("Could not initialise native notifications"));
  }
  struct Uninit {
    ~Uninit() { notify_uninit(); }
  } uninit;
  const std::string summary(title);
  std::string text(body);
  if (server_supports_body_markup()) {
    std::unique_ptr<gchar, GFree> escaped(
        g_markup_escape_text(text.data(), static_cast<gssize>(text.size())));
    text = escaped.get();
  }
  std::unique_ptr<NotifyNotification, GObjectUnref> notification(
      notify_notification_new(summary.c_str(), text.c_str(), kIconName));
  notify_notification_set_hint(notification.get(), "desktop-entry",
                               g_variant_new_string(kDesktopEntry));
  GError* raw_error = nullptr;
  if (!notify_notification_show(notification.get(), &raw_error)) {
    std::unique_ptr<GError, GErrorFree> error(raw_error);
    return std::unexpected(error ? std::string(error->message)
                                 : std::string("The notification could not be shown"));
  }
  return {};
}

}  // namespace quenvor::desktop
