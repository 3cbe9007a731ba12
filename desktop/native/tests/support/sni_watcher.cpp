// A small org.kde.StatusNotifierWatcher for the desktop tests: tray icons register with it
// (so AppIndicator exports its item and menu on the bus), and tests read the registered items
// from its RegisteredStatusNotifierItems property. It also claims a host, so indicators do
// not fall back to the old tray protocol. A test can have it refuse the next registration
// (org.quenvor.TestWatcher.RefuseNextRegistration) the way a watcher in trouble would. Runs
// until killed.
#include <cstdio>
#include <map>
#include <string>

#include <gio/gio.h>

namespace {

// GDBus parses these interfaces in main, which registers interfaces[0] and interfaces[1] in that
// order, so both must stay here as the first two. Calls on either interface reach on_call. Reads
// of the three watcher properties reach on_get; the test interface has no properties.
constexpr char kIntrospection[] = R"(<node>
  <interface name="org.kde.StatusNotifierWatcher">
    <method name="RegisterStatusNotifierItem"><arg name="service" type="s" direction="in"/></method>
    <method name="RegisterStatusNotifierHost"><arg name="service" type="s" direction="in"/></method>
    <property name="RegisteredStatusNotifierItems" type="as" access="read"/>
    <property name="IsStatusNotifierHostRegistered" type="b" access="read"/>
    <property name="ProtocolVersion" type="i" access="read"/>
    <signal name="StatusNotifierItemRegistered"><arg type="s"/></signal>
    <signal name="StatusNotifierItemUnregistered"><arg type="s"/></signal>
    <signal name="StatusNotifierHostRegistered"/>
  </interface>
  <interface name="org.quenvor.TestWatcher">
    <method name="RefuseNextRegistration"/>
  </interface>
</node>)";

// The callbacks below share this state through the single global that follows.
struct Watcher {
  GDBusConnection* connection = nullptr;
  // Each key joins a bus name and an object path, so ":1.42" and "/StatusNotifierItem" give
  // ":1.42/StatusNotifierItem". Each value is the id of the watch on that bus name and is dropped
  // along with the item. The map's sorted keys set the order of the RegisteredStatusNotifierItems
  // list.
  std::map<std::string, guint> items;  // "busname/path" → name watch
  // RefuseNextRegistration sets this, and the next RegisterStatusNotifierItem clears it and fails.
  // Host registrations leave it set.
  bool refuse_next = false;
};

Watcher watcher;

// A null destination broadcasts the signal to every listener; the item string is the same key that
// is used in items.
void emit(const char* signal, const std::string& item) {
  g_dbus_connection_emit_signal(watcher.connection, nullptr, "/StatusNotifierWatcher",
                                "org.kde.StatusNotifierWatcher", signal,
                                g_variant_new("(s)", item.c_str()), nullptr);
}

// Runs when a watched bus name loses its owner, and GIO also runs it when the name has no owner as
// the watch starts. Every item under that name is removed, each with its own watch and an
// Unregistered signal. The trailing slash keeps ":1.4" from matching ":1.42/...".
void on_name_vanished(GDBusConnection*, const gchar* name, gpointer) {
  const std::string prefix = std::string(name) + "/";
  for (auto it = watcher.items.begin(); it != watcher.items.end();) {
    if (it->first.rfind(prefix, 0) == 0) {
      g_bus_unwatch_name(it->second);
      emit("StatusNotifierItemUnregistered", it->first);
      // erase returns the next element, so removing entries while walking the map keeps the
      // iterator usable.
      it = watcher.items.erase(it);
    } else {
      ++it;
    }
  }
}

// Serves the methods of both interfaces. RefuseNextRegistration takes no arguments, so it is
// answered before the "(s)" argument of the two Register methods is read.
void on_call(GDBusConnection*, const gchar* sender, const gchar*, const gchar*, const gchar* method,
             GVariant* parameters, GDBusMethodInvocation* invocation, gpointer) {
  if (g_strcmp0(method, "RefuseNextRegistration") == 0) {
    watcher.refuse_next = true;
    g_dbus_method_invocation_return_value(invocation, nullptr);
    return;
  }
  const gchar* service = nullptr;
  // "&s" borrows the string from parameters instead of copying it, and it stays usable for the
  // rest of this call.
  g_variant_get(parameters, "(&s)", &service);
  // Only an item registration uses up a pending refusal. The caller gets a D-Bus Failed error, and
  // nothing is recorded or signalled.
  if (g_strcmp0(method, "RegisterStatusNotifierItem") == 0 && watcher.refuse_next) {
    watcher.refuse_next = false;
    g_dbus_method_invocation_return_dbus_error(invocation, "org.freedesktop.DBus.Error.Failed",
                                               "Registration refused by the test");
    return;
  }
  if (g_strcmp0(method, "RegisterStatusNotifierItem") == 0) {
    // An object path names the item on the caller's connection; a bus name means its default path.
    const std::string bus = service[0] == '/' ? sender : service;
    const std::string path = service[0] == '/' ? service : "/StatusNotifierItem";
    const std::string item = bus + path;
    // Registering the same item again adds no second watch and no second signal, yet the call
    // still succeeds below.
    if (!watcher.items.contains(item)) {
      watcher.items[item] = g_bus_watch_name_on_connection(watcher.connection, bus.c_str(),
                                                           G_BUS_NAME_WATCHER_FLAGS_NONE, nullptr,
                                                           on_name_vanished, nullptr, nullptr);
      emit("StatusNotifierItemRegistered", item);
    }
  }
  // RegisterStatusNotifierHost also ends here with nothing stored; on_get reports a host as
  // registered regardless.
  g_dbus_method_invocation_return_value(invocation, nullptr);
}

// Answers property reads; GDBus takes ownership of the floating variant returned here.
GVariant* on_get(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* property,
                 GError**, gpointer) {
  if (g_strcmp0(property, "RegisteredStatusNotifierItems") == 0) {
    GVariantBuilder builder;
    g_variant_builder_init(&builder, G_VARIANT_TYPE("as"));
    for (const auto& [item, watch] : watcher.items)
      g_variant_builder_add(&builder, "s", item.c_str());
    return g_variant_builder_end(&builder);
  }
  if (g_strcmp0(property, "IsStatusNotifierHostRegistered") == 0)
    return g_variant_new_boolean(TRUE);
  // Of the declared properties only ProtocolVersion is left, and it reads 0.
  return g_variant_new_int32(0);
}

}  // namespace

// The objects are registered before the name is requested, so a call that arrives as soon as the
// name is owned finds its handlers.
int main() {
  GError* error = nullptr;
  watcher.connection = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
  if (watcher.connection == nullptr) {
    std::fprintf(stderr, "sni-watcher: %s\n", error->message);
    return 1;
  }
  GDBusNodeInfo* info = g_dbus_node_info_new_for_xml(kIntrospection, nullptr);
  // Static because GDBus keeps a pointer to this table for as long as the objects stay registered.
  static const GDBusInterfaceVTable vtable = {on_call, on_get, nullptr, {}};
  for (int i = 0; i < 2; ++i)
    g_dbus_connection_register_object(watcher.connection, "/StatusNotifierWatcher",
                                      info->interfaces[i], &vtable, nullptr, nullptr, nullptr);
  g_bus_own_name_on_connection(watcher.connection, "org.kde.StatusNotifierWatcher",
                               G_BUS_NAME_OWNER_FLAGS_NONE, nullptr, nullptr, nullptr, nullptr);
  GMainLoop* loop = g_main_loop_new(nullptr, FALSE);
  g_main_loop_run(loop);
  return 0;
}
