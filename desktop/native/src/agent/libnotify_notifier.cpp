#include "agent/libnotify_notifier.h"

#include <memory>
#include <optional>
#include <string>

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
using ErrorPtr = std::unique_ptr<GError, GErrorFree>;

// libnotify bound to the session bus for one call: it binds its proxy to the service's unique
// bus name when it is made, and learns of a restarted service only through a main loop of the
// thread that made it (an agent thread has none). So every call starts afresh and ends by
// letting go, and a notification service that was restarted or started late is found.
class Session {
 public:
  explicit Session(const std::string& app_name) {
    GError* raw = nullptr;
    bus_.reset(g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &raw));
    ErrorPtr error(raw);
    if (!bus_) {
      failure_ = {NotificationFailure::Kind::NoSessionBus, {}};
      return;
    }
    if (!notify_init(app_name.c_str())) {
      failure_ = {NotificationFailure::Kind::Failed, "Could not initialise native notifications"};
      return;
    }
    initialised_ = true;
  }
  ~Session() {
    if (initialised_) notify_uninit();
  }
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  // Why libnotify cannot be used, when it cannot.
  const std::optional<NotificationFailure>& failure() const { return failure_; }

 private:
  // Held while libnotify is, so it works on the connection that was checked.
  std::unique_ptr<GDBusConnection, GObjectUnref> bus_;
  bool initialised_ = false;
  std::optional<NotificationFailure> failure_;
};

// What a failed Notify call means for the user.
NotificationFailure classify(const GError* error) {
  using Kind = NotificationFailure::Kind;
  if (error == nullptr) return {Kind::Failed, {}};
  if (g_dbus_error_is_remote_error(error)) {
    std::unique_ptr<gchar, GFree> name(g_dbus_error_get_remote_error(error));
    const std::string_view remote = name ? name.get() : "";
    if (remote == "org.freedesktop.Notifications.MaxNotificationsExceeded")
      return {Kind::ServiceFull, {}};
    if (remote == "org.freedesktop.DBus.Error.ServiceUnknown" ||
        remote == "org.freedesktop.DBus.Error.NameHasNoOwner" ||
        remote.starts_with("org.freedesktop.DBus.Error.Spawn."))
      return {Kind::NoService, {}};
    if (remote == "org.freedesktop.DBus.Error.NoReply" ||
        remote == "org.freedesktop.DBus.Error.Timeout" ||
        remote == "org.freedesktop.DBus.Error.TimedOut")
      return {Kind::NoAnswer, {}};
    // The service's own words, without the bus error name GLib puts in front of them.
    ErrorPtr copy(g_error_copy(error));
    g_dbus_error_strip_remote_error(copy.get());
    return {Kind::Refused, copy->message};
  }
  if (g_error_matches(error, G_IO_ERROR, G_IO_ERROR_TIMED_OUT) ||
      g_error_matches(error, G_DBUS_ERROR, G_DBUS_ERROR_NO_REPLY))
    return {Kind::NoAnswer, {}};
  return {Kind::Failed, error->message};
}

}  // namespace

LibnotifyNotifier::LibnotifyNotifier(std::string app_name) : app_name_(std::move(app_name)) {}

std::expected<NotificationId, NotificationFailure> LibnotifyNotifier::show(
    std::string_view title, std::string_view body, NotificationId replaces) {
  std::lock_guard lock(mutex_);
  Session session(app_name_);
  if (session.failure()) return std::unexpected(*session.failure());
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
  // libnotify sends its id as the one to replace (its property holds ids up to G_MAXINT32).
  if (replaces != 0 && replaces <= static_cast<NotificationId>(G_MAXINT32))
    g_object_set(notification.get(), "id", static_cast<gint>(replaces), nullptr);
  GError* raw_error = nullptr;
  if (!notify_notification_show(notification.get(), &raw_error)) {
    ErrorPtr error(raw_error);
    return std::unexpected(classify(error.get()));
  }
  gint id = 0;
  g_object_get(notification.get(), "id", &id, nullptr);
  return static_cast<NotificationId>(id);
}

void LibnotifyNotifier::close(NotificationId id) {
  if (id == 0 || id > static_cast<NotificationId>(G_MAXINT32)) return;
  std::lock_guard lock(mutex_);
  Session session(app_name_);
  if (session.failure()) return;
  std::unique_ptr<NotifyNotification, GObjectUnref> notification(
      notify_notification_new("", nullptr, nullptr));
  g_object_set(notification.get(), "id", static_cast<gint>(id), nullptr);
  // Best effort: a notification already closed (by the user, or with the service) is no fault.
  GError* raw_error = nullptr;
  notify_notification_close(notification.get(), &raw_error);
  ErrorPtr ignored(raw_error);
}

}  // namespace quenvor::desktop
