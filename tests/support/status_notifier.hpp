#pragma once
// The tray as a desktop panel sees it: a StatusNotifier watcher on the
// session bus that takes the items' registrations, and a reader of an
// item's menu over the dbusmenu interface (plain GDBus).

#include <gio/gio.h>

#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace qv::testing {

// Runs on a thread of its own; owns "org.kde.StatusNotifierWatcher" while it lives.
class Watcher {
 public:
  Watcher();
  ~Watcher();
  Watcher(const Watcher&) = delete;
  Watcher& operator=(const Watcher&) = delete;
  bool owned() const { return state_ == 1; }
  // The first registered item as (bus name, object path).
  std::optional<std::pair<std::string, std::string>> item();

 private:
  void loop();
  static void method(GDBusConnection*, const gchar* sender, const gchar*, const gchar*, const gchar* name,
                     GVariant* params, GDBusMethodInvocation* call, gpointer data);
  static GVariant* property(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* name, GError**,
                            gpointer);

  std::thread thread_;
  GMainLoop* loop_ = nullptr;
  std::mutex mu_;
  std::condition_variable cv_;
  int state_ = 0;
  std::optional<std::pair<std::string, std::string>> item_;
};

struct PanelItem {
  int32_t id = 0;
  std::string label;
  bool enabled = true;
  std::string toggle_type;
  int32_t toggle_state = -1;
};

// A connection of its own to the bus DBUS_SESSION_BUS_ADDRESS names now
// (GLib's shared one stays on the first bus it met); nullptr when none.
GDBusConnection* session_bus_connection();

// A method call with a 10 s bound; a failure is a test failure and nullptr.
GVariant* call_sync(GDBusConnection* bus, const std::string& dest, const std::string& path, const char* iface,
                    const char* method, GVariant* args, const char* type);

// The item's menu object path (its "Menu" property); empty when unread.
std::string menu_path(GDBusConnection* bus, const std::string& dest, const std::string& item_path);

// The menu's items (separators left out) as a panel reads them.
std::vector<PanelItem> read_menu(GDBusConnection* bus, const std::string& dest, const std::string& menu_path);

// Clicks item `id` as a panel does.
void click_item(GDBusConnection* bus, const std::string& dest, const std::string& menu_path, int32_t id);

}  // namespace qv::testing
