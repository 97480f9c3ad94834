/*
 * Stands in for a desktop panel in tests. Watcher claims the StatusNotifier watcher name on the
 * session bus from its own GLib thread and keeps the first item that registers. The free functions
 * then query that item over the bus: item() gives the (bus name, path) pair, menu_path finds the
 * menu object from it, and read_menu and click_item act on that menu. Every bus call goes through
 * call_sync, so a D-Bus error becomes a non-fatal gtest failure plus a null reply. The Watcher's
 * mutex guards state_ and item_, which the bus thread writes and the test thread reads.
 */
#include "tests/support/status_notifier.hpp"

#include "base/diag.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <string_view>

namespace qv::testing {

using namespace std::chrono_literals;

namespace {

// Introspection data for the exported object; only its first interface is registered, and method
// and property below answer its calls and reads.
constexpr const char* kWatcherXml = R"(<node><interface name="org.kde.StatusNotifierWatcher">
<method name="RegisterStatusNotifierItem"><arg type="s" direction="in"/></method>
<method name="RegisterStatusNotifierHost"><arg type="s" direction="in"/></method>
<property name="RegisteredStatusNotifierItems" type="as" access="read"/>
<property name="IsStatusNotifierHostRegistered" type="b" access="read"/>
<property name="ProtocolVersion" type="i" access="read"/>
<signal name="StatusNotifierItemRegistered"><arg type="s"/></signal>
</interface></node>)";

}  // namespace

Watcher::Watcher() {
  // The thread starts before the lock is taken; loop() takes mu_ only to publish state_, and that
  // wakes the wait below.
  thread_ = std::thread([this] { loop(); });
  std::unique_lock lock(mu_);
  // state_ stays 0 until loop() finishes its set-up: 1 means the name was obtained, 2 means some
  // step failed. The constructor returns in both cases, and owned() tells them apart.
  if (!cv_.wait_for(lock, 60s, [&] { return state_ != 0; })) {
    qv::eprintln("the StatusNotifier watcher did not take or lose its bus name within 60 s");
    std::abort();
  }
}

Watcher::~Watcher() {
  if (loop_) g_main_loop_quit(loop_);
  thread_.join();
}

std::optional<std::pair<std::string, std::string>> Watcher::item() {
  std::lock_guard lock(mu_);
  // Returns a copy under the lock, since the bus thread may set item_ at any time.
  return item_;
}

void Watcher::loop() {
  // A private context is pushed as this thread's default, so the registered object's callbacks are
  // dispatched by this thread's loop and not by another GLib context in the test.
  GMainContext* ctx = g_main_context_new();
  g_main_context_push_thread_default(ctx);
  loop_ = g_main_loop_new(ctx, FALSE);
  GError* err = nullptr;
  GDBusConnection* bus = session_bus_connection();
  // Each step runs only if the previous one succeeded: a null bus leaves node null and reg 0,
  // which skips RequestName and leaves ok false.
  GDBusNodeInfo* node = bus ? g_dbus_node_info_new_for_xml(kWatcherXml, nullptr) : nullptr;
  // Static so the table outlives this call; GDBus keeps the pointer while the object stays
  // registered.
  static const GDBusInterfaceVTable vtable = {&Watcher::method, &Watcher::property, nullptr, {}};
  guint reg = node ? g_dbus_connection_register_object(bus, "/StatusNotifierWatcher", node->interfaces[0], &vtable,
                                                       this, nullptr, nullptr)
                   : 0;
  bool ok = false;
  if (reg) {
    // A synchronous call to the bus daemon with flags 4u and the default timeout; the reply's
    // single uint says how the request ended.
    GVariant* r = g_dbus_connection_call_sync(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                              "org.freedesktop.DBus", "RequestName",
                                              g_variant_new("(su)", "org.kde.StatusNotifierWatcher", 4u),
                                              G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, -1, nullptr, nullptr);
    if (r) {
      guint32 code = 0;
      g_variant_get(r, "(u)", &code);
      ok = code == 1;  // primary owner
      g_variant_unref(r);
    }
  }
  {
    std::lock_guard lock(mu_);
    // Published under the lock before notify_all, so the constructor's predicate cannot miss it.
    state_ = ok ? 1 : 2;
  }
  cv_.notify_all();
  // The loop runs only when the name is held; otherwise loop() goes straight to clean-up and the
  // thread ends.
  if (ok) g_main_loop_run(loop_);
  // Clean-up runs in reverse order of creation, and each guard matches the condition under which
  // that object was made.
  if (reg) g_dbus_connection_unregister_object(bus, reg);
  if (node) g_dbus_node_info_unref(node);
  if (bus) g_object_unref(bus);
  if (err) g_error_free(err);
  g_main_loop_unref(loop_);
  g_main_context_pop_thread_default(ctx);
  g_main_context_unref(ctx);
}

// Called on the watcher thread for every method of the interface; data is the Watcher passed at
// registration.
void Watcher::method(GDBusConnection*, const gchar* sender, const gchar*, const gchar*, const gchar* name,
                     GVariant* params, GDBusMethodInvocation* call, gpointer data) {
  auto* self = static_cast<Watcher*>(data);
  if (std::string_view(name) == "RegisterStatusNotifierItem") {
    const gchar* arg = nullptr;
    g_variant_get(params, "(&s)", &arg);
    std::string a = arg ? arg : "";
    std::lock_guard lock(self->mu_);
    // Only the first registration is kept. An argument "/Item" from sender ":1.42" gives (":1.42",
    // "/Item"); an argument ":1.7" gives (":1.7", "/StatusNotifierItem").
    if (!self->item_)
      self->item_ = a.starts_with("/") ? std::pair(std::string(sender), a) : std::pair(a, std::string("/StatusNotifierItem"));
  }
  // Every method, RegisterStatusNotifierHost included, gets an empty reply, so callers never wait
  // for a timeout.
  g_dbus_method_invocation_return_value(call, nullptr);
}

GVariant* Watcher::property(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* name, GError**,
                            gpointer) {
  std::string_view n = name;
  if (n == "IsStatusNotifierHostRegistered") return g_variant_new_boolean(TRUE);
  if (n == "ProtocolVersion") return g_variant_new_int32(0);
  // Any other property, that is RegisteredStatusNotifierItems, reads as an empty string array
  // whatever has registered.
  return g_variant_new_strv(nullptr, 0);
}

GDBusConnection* session_bus_connection() {
  const char* address = std::getenv("DBUS_SESSION_BUS_ADDRESS");
  if (!address) return nullptr;
  // Together the two flags make a private connection that authenticates and registers with the
  // bus, which gives it a unique name. A failed connect returns nullptr, because no GError is
  // asked for.
  return g_dbus_connection_new_for_address_sync(
      address,
      GDBusConnectionFlags(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                           G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
      nullptr, nullptr, nullptr);
}

GVariant* call_sync(GDBusConnection* bus, const std::string& dest, const std::string& path, const char* iface,
                    const char* method, GVariant* args, const char* type) {
  GError* err = nullptr;
  // A floating args variant is consumed by this call, and a non-null type makes GDBus check the
  // reply's signature. The timeout is 10000 ms.
  GVariant* r = g_dbus_connection_call_sync(bus, dest.c_str(), path.c_str(), iface, method, args,
                                            type ? G_VARIANT_TYPE(type) : nullptr, G_DBUS_CALL_FLAGS_NONE, 10000,
                                            nullptr, &err);
  if (err) {
    // ADD_FAILURE marks the test failed but lets it continue, so callers must handle the null
    // reply.
    ADD_FAILURE() << method << ": " << err->message;
    g_error_free(err);
  }
  return r;
}

// The tray menu's items as a panel reads them through the dbusmenu interface.
std::vector<PanelItem> read_menu(GDBusConnection* bus, const std::string& dest, const std::string& menu_path) {
  // Reads the layout from root id 0 with depth -1 and an empty property list, which asks for all
  // properties. Only the root's direct children become PanelItems, so a submenu's own children are
  // not listed.
  std::vector<PanelItem> out;
  GVariant* r = call_sync(bus, dest, menu_path, "com.canonical.dbusmenu", "GetLayout",
                          g_variant_new("(iias)", 0, -1, nullptr), "(u(ia{sv}av))");
  if (!r) return out;
  // The reply is (revision, layout); layout is (id, properties, children), and each child is a
  // variant boxing the same triple.
  GVariant* layout = g_variant_get_child_value(r, 1);
  GVariant* children = g_variant_get_child_value(layout, 2);
  for (gsize i = 0, n = g_variant_n_children(children); i < n; ++i) {
    GVariant* boxed = g_variant_get_child_value(children, i);
    GVariant* child = g_variant_get_variant(boxed);
    PanelItem item;
    GVariant* props = g_variant_get_child_value(child, 1);
    g_variant_get_child(child, 0, "i", &item.id);
    const gchar* s = nullptr;
    if (g_variant_lookup(props, "label", "&s", &s)) item.label = s;
    if (g_variant_lookup(props, "toggle-type", "&s", &s)) item.toggle_type = s;
    // Absent properties keep the PanelItem defaults: enabled true, toggle_state -1, and empty
    // label and toggle_type.
    gboolean enabled = TRUE;
    if (g_variant_lookup(props, "enabled", "b", &enabled)) item.enabled = enabled;
    g_variant_lookup(props, "toggle-state", "i", &item.toggle_state);
    const gchar* type = nullptr;
    // An item whose type is "separator" is dropped; any other type, or none, is kept.
    if (!(g_variant_lookup(props, "type", "&s", &type) && std::string_view(type) == "separator")) out.push_back(item);
    g_variant_unref(props);
    g_variant_unref(child);
    g_variant_unref(boxed);
  }
  g_variant_unref(children);
  g_variant_unref(layout);
  g_variant_unref(r);
  return out;
}

std::string menu_path(GDBusConnection* bus, const std::string& dest, const std::string& item_path) {
  GVariant* prop = call_sync(bus, dest, item_path, "org.freedesktop.DBus.Properties", "Get",
                             g_variant_new("(ss)", "org.kde.StatusNotifierItem", "Menu"), "(v)");
  if (!prop) return {};
  GVariant* inner = nullptr;
  g_variant_get(prop, "(v)", &inner);
  // Accepts an object path or a plain string as the Menu value; any other type gives an empty
  // path, as does a failed Get.
  const bool text = g_variant_is_of_type(inner, G_VARIANT_TYPE_OBJECT_PATH) || g_variant_is_of_type(inner, G_VARIANT_TYPE_STRING);
  std::string path = text ? g_variant_get_string(inner, nullptr) : "";
  g_variant_unref(inner);
  g_variant_unref(prop);
  return path;
}

void click_item(GDBusConnection* bus, const std::string& dest, const std::string& menu_path, int32_t id) {
  // Sends the "clicked" event with an int32 0 payload and timestamp 0; no reply type is checked
  // and the reply is discarded.
  GVariant* r = call_sync(bus, dest, menu_path, "com.canonical.dbusmenu", "Event",
                          g_variant_new("(isvu)", id, "clicked", g_variant_new_int32(0), 0u), nullptr);
  if (r) g_variant_unref(r);
}

}  // namespace qv::testing
