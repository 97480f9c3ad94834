#pragma once
// The application object's shared insides. Only framework/ includes this.

#include "framework/app.hpp"
#include "framework/permissions.hpp"

#include <atomic>
#include <map>
#include <mutex>
#include <unordered_map>

namespace fw {

struct AppCore {
  Context context;
  std::unique_ptr<Host> host;
  std::vector<std::unique_ptr<Component>> components;
  std::unordered_map<std::type_index, std::any> states;
  InvokeHandler invoke;
  SetupRoutine setup;
  Authority authority;
  std::atomic<bool> loop_ended{false};
  std::atomic<bool> restart_requested{false};
  // Declared after the state and the components so that it goes first:
  // its tasks may still be using them.
  std::unique_ptr<Runtime> runtime;

  ~AppCore() {
    if (runtime) runtime->shutdown();
  }

  struct NativeListener {
    EventId id;
    std::string event;
    std::shared_ptr<std::function<void(const Event&)>> fn;
  };
  // A listener belongs to the page load that registered it.
  struct PageListener {
    EventId id;
    std::string event;
    PageRef page;
    int64_t handler;
  };
  // The last page not of ours that was told off (main thread): one line
  // per such page, not per message.
  PageRef remote_noted;

  std::mutex events_mu;
  EventId next_event_id = 1;
  std::vector<NativeListener> native_listeners;
  std::vector<PageListener> page_listeners;
  std::vector<std::function<void(AppHandle, const std::string&)>> page_load_handlers;

  struct MenuEntry {
    std::string tray;
    MenuItemModel model;
  };
  std::mutex menu_mu;
  std::map<std::string, MenuEntry> menu_items;  // by item id
  std::vector<std::function<void(AppHandle, const std::string&)>> menu_handlers;

  std::mutex shortcut_mu;
  std::function<void(uint32_t, ShortcutState)> shortcut_sink;

  AppHandle handle(const std::shared_ptr<AppCore>& self) const { return AppHandle(self); }
};

// The framework's own page commands ("plugin:event|listen", window actions...).
// Returns false when `command` is none of them. main thread.
bool handle_core_command(AppHandle& app, const InvokeRequest& req, const Resolver& resolver);

// Valid event names: letters, digits, '-', '/', ':' and '_'.
bool is_valid_event_name(std::string_view name);

}  // namespace fw
