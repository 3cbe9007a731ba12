/*
 * Records Notify calls on the session bus by turning its own bus connection into a monitor. The
 * constructor opens the connection and installs a message filter before calling BecomeMonitor with
 * a rule that matches only Notify. From then on, on_message runs for each incoming message: it
 * copies the fields of every well-formed Notify into a list guarded by a mutex, and calls()
 * returns a copy of that list. Any failing step in the constructor stores the error text and
 * leaves watching() false. The destructor removes the filter before closing the connection.
 */
#include "support/notify_monitor.h"

#include <string_view>

namespace quenvor::desktop {

namespace {

// Limits what the monitor is sent to Notify method calls on the notifications interface.
constexpr const char* kNotifyRule =
    "type='method_call',interface='org.freedesktop.Notifications',member='Notify'";

// Takes ownership of error and frees it. A null error gives a fixed text.
std::string take_error(GError* error) {
  std::string text = error ? error->message : "unknown failure";
  if (error) g_error_free(error);
  return text;
}

}  // namespace

NotifyMonitor::NotifyMonitor() {
  GError* error = nullptr;
  gchar* address = g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SESSION, nullptr, &error);
  if (address == nullptr) {
    error_ = take_error(error);
    return;
  }
  // A connection that has become a monitor can no longer make ordinary calls. A separate
  // connection from session_bus() is therefore opened for this purpose.
  connection_ = g_dbus_connection_new_for_address_sync(
      address,
      static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                        G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
      nullptr, nullptr, &error);
  g_free(address);
  if (connection_ == nullptr) {
    error_ = take_error(error);
    return;
  }
  // The filter is in place before BecomeMonitor, so no Notify sent just after the call is missed.
  filter_ = g_dbus_connection_add_filter(connection_, &NotifyMonitor::on_message, this, nullptr);
  const gchar* rules[] = {kNotifyRule, nullptr};
  GVariant* reply = g_dbus_connection_call_sync(
      connection_, "org.freedesktop.DBus", "/org/freedesktop/DBus",
      "org.freedesktop.DBus.Monitoring", "BecomeMonitor", g_variant_new("(^asu)", rules, 0u),
      nullptr, G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, &error);
  if (reply == nullptr) {
    error_ = take_error(error);
    return;
  }
  g_variant_unref(reply);
  watching_ = true;
}

NotifyMonitor::~NotifyMonitor() {
  if (connection_ == nullptr) return;
  // The filter goes before the connection closes, so on_message cannot run on an object being
  // destroyed.
  if (filter_ != 0) g_dbus_connection_remove_filter(connection_, filter_);
  g_dbus_connection_close_sync(connection_, nullptr, nullptr);
  g_object_unref(connection_);
}

std::vector<NotifyCall> NotifyMonitor::calls() const {
  // The copy is taken under the lock because on_message appends from GDBus's worker thread.
  std::lock_guard lock(mutex_);
  return calls_;
}

GDBusMessage* NotifyMonitor::on_message(GDBusConnection*, GDBusMessage* message, gboolean incoming,
                                        gpointer self) {
  // Replies (BecomeMonitor's own) go on as usual. Every method call the monitor sees is
  // dropped here: a monitor must never answer, and GDBus would reply to a call for an object
  // it does not have.
  if (!incoming || g_dbus_message_get_message_type(message) != G_DBUS_MESSAGE_TYPE_METHOD_CALL)
    return message;
  const char* member = g_dbus_message_get_member(message);
  GVariant* body = g_dbus_message_get_body(message);
  if (member != nullptr && std::string_view(member) == "Notify" && body != nullptr &&
      g_variant_is_of_type(body, G_VARIANT_TYPE("(susssasa{sv}i)"))) {
    const gchar *app = nullptr, *summary = nullptr, *text = nullptr;
    guint32 replaces = 0;
    g_variant_get_child(body, 0, "&s", &app);
    g_variant_get_child(body, 1, "u", &replaces);
    g_variant_get_child(body, 3, "&s", &summary);
    g_variant_get_child(body, 4, "&s", &text);
    auto* monitor = static_cast<NotifyMonitor*>(self);
    std::lock_guard lock(monitor->mutex_);
    monitor->calls_.push_back({app, replaces, summary, text, std::chrono::steady_clock::now()});
  }
  // A filter owns the message it is given: unref it and return null to drop it.
  g_object_unref(message);
  return nullptr;
}

}  // namespace quenvor::desktop
