#pragma once
// The application object: builder, components, managed state, command
// dispatch, the broadcast event bus, windows, tray and menus, and the
// main-thread task queue. AppHandle is a cheap, copyable reference to it.

#include "base/error.hpp"
#include "framework/commands.hpp"
#include "framework/context.hpp"
#include "framework/host.hpp"
#include "framework/runtime.hpp"
#include "framework/types.hpp"

#include <any>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <typeindex>
#include <vector>

namespace fw {

class AppHandle;
struct AppCore;

using EventId = uint64_t;

struct Event {
  std::string name;
  Json payload;
  EventId id = 0;  // the listener's id
};

// A framework component ("shell", "deep-link", "process", "updater",
// "global-shortcut"). Its page commands are "plugin:<name>|<command>".
class Component {
 public:
  virtual ~Component() = default;
  virtual std::string name() const = 0;
  // main thread, once, when the application object is created, in the order
  // the components were added. `config` is the definition's setting (or null).
  virtual qv::Result<void> init(AppHandle app, const Json& config);
  // main thread. Handle "plugin:<name>|<command>"; false when the command is
  // not one of this component's (the framework then answers unknown-command).
  virtual bool handle(AppHandle app, const std::string& command, const InvokeRequest& req, const Resolver& resolver);
};

// A window (and its webview) by label. Methods: main thread only, except
// label(). Each fails with a message when the window no longer exists.
class Window {
 public:
  Window(std::shared_ptr<AppCore> core, std::string label) : core_(std::move(core)), label_(std::move(label)) {}
  const std::string& label() const { return label_; }
  qv::Result<void> show() const;
  qv::Result<void> hide() const;
  qv::Result<void> set_focus() const;
  qv::Result<void> close() const;
  qv::Result<void> set_position(Position position) const;
  qv::Result<void> set_size(LogicalSize size) const;  // inner size
  qv::Result<PhysicalPosition> outer_position() const;
  qv::Result<PhysicalSize> inner_size() const;
  qv::Result<PhysicalSize> outer_size() const;
  qv::Result<bool> is_visible() const;
  qv::Result<std::string> title() const;
  qv::Result<double> scale_factor() const;
  qv::Result<std::optional<Monitor>> current_monitor() const;
  qv::Result<std::vector<Monitor>> available_monitors() const;
  qv::Result<void> start_dragging() const;

 private:
  std::shared_ptr<AppCore> core_;
  std::string label_;
};

// A menu item of the tray menu by id. Setters: any thread (they are carried
// to the main thread); getters read the framework's copy. Fail when the id
// is not in the current menu.
class MenuItem {
 public:
  MenuItem(std::shared_ptr<AppCore> core, std::string id) : core_(std::move(core)), id_(std::move(id)) {}
  const std::string& id() const { return id_; }
  qv::Result<void> set_text(std::string text) const;
  qv::Result<void> set_enabled(bool enabled) const;
  qv::Result<void> set_checked(bool checked) const;
  qv::Result<MenuItemModel> get() const;

 private:
  qv::Result<void> update(std::function<void(MenuItemModel&)> change) const;
  std::shared_ptr<AppCore> core_;
  std::string id_;
};

// any thread. Whether a menu can be made of these items: every item but a
// separator has a unique, non-empty id and a text.
qv::Result<void> check_menu(const MenuModel& menu);

// A tray icon by id. main thread only.
class TrayIcon {
 public:
  TrayIcon(std::shared_ptr<AppCore> core, std::string id) : core_(std::move(core)), id_(std::move(id)) {}
  const std::string& id() const { return id_; }
  // Validates the items (ids unique and non-empty, text for non-separators)
  // and attaches the menu. Fails when an item or the menu cannot be made.
  qv::Result<void> set_menu(const MenuModel& menu) const;
  qv::Result<void> set_tooltip(std::string tooltip) const;

 private:
  std::shared_ptr<AppCore> core_;
  std::string id_;
};

class AppHandle {
 public:
  explicit AppHandle(std::shared_ptr<AppCore> core) : core_(std::move(core)) {}

  // Managed state: one instance per type. any thread.
  template <class T>
  T& state() const {
    auto* p = find_state(std::type_index(typeid(T)));
    if (!p) missing_state(typeid(T).name());
    return *std::any_cast<std::shared_ptr<T>&>(*p);
  }
  template <class T>
  T* try_state() const {
    auto* p = find_state(std::type_index(typeid(T)));
    return p ? std::any_cast<std::shared_ptr<T>&>(*p).get() : nullptr;
  }

  // Events. emit: any thread; native listeners run on the emitting thread,
  // outside any framework lock, before the pages are served (on the main
  // thread, in emission order). Fails only once the loop has ended.
  qv::Result<void> emit(std::string_view event, Json payload = nullptr) const;
  EventId listen(std::string event, std::function<void(const Event&)> handler) const;  // any thread
  void unlisten(EventId id) const;                                                     // any thread

  // main thread only
  std::optional<Window> get_window(std::string_view label) const;
  std::vector<Window> windows() const;
  qv::Result<Window> create_window(const WindowConfig& config) const;
  std::optional<TrayIcon> tray_by_id(std::string_view id) const;
  std::vector<Monitor> available_monitors() const;
  std::optional<Monitor> primary_monitor() const;
  PhysicalPosition cursor_position() const;

  // any thread
  MenuItem menu_item(std::string id) const { return MenuItem(core_, std::move(id)); }
  void on_menu_event(std::function<void(AppHandle, const std::string& item_id)> handler) const;
  // any thread: `handler` runs on the main thread each time a webview shows a
  // new page (its document is committed), with the webview's label.
  void on_page_load(std::function<void(AppHandle, const std::string& webview)> handler) const;

  // any thread. Fails with "the event loop has ended" once it has.
  qv::Result<void> run_on_main_thread(std::function<void()> task) const;
  bool on_main_thread() const;

  // any thread
  Runtime& runtime() const;
  const Context& context() const;
  Host& host() const;
  Component* component(std::string_view name) const;

  // any thread: the one receiver of global-shortcut events (the shortcut
  // component installs it); called on the main thread.
  void set_shortcut_handler(std::function<void(uint32_t shortcut_id, ShortcutState)> handler) const;

  // any thread: ask the loop to end with this code (run() then returns it).
  void exit(int code) const;
  // any thread: start a new instance of this executable, then exit(0).
  void restart() const;

  // main thread: a message posted by a page (the bridge's JSON text). Only
  // our own pages are heard: a page loaded from elsewhere gets no answer.
  void handle_page_message(const PageRef& page, const std::string& window, Origin origin,
                           const std::string& message) const;
  // main thread: the webview of `page` shows a new page; the listeners of
  // its earlier pages are dropped.
  void handle_page_load(const PageRef& page) const;
  // main thread: a tray menu click.
  void handle_menu_item(const std::string& item_id) const;

  const std::shared_ptr<AppCore>& core() const { return core_; }

 private:
  std::any* find_state(std::type_index type) const;
  [[noreturn]] static void missing_state(const char* type);
  std::shared_ptr<AppCore> core_;
};

// Returns false when it did not handle the call.
using InvokeHandler = std::function<bool(AppHandle&, const InvokeRequest&, const Resolver&)>;
using SetupRoutine = std::function<qv::Result<void>(AppHandle)>;

class App {
 public:
  explicit App(std::shared_ptr<AppCore> core) : core_(std::move(core)) {}
  // Waits for the runtime's running tasks. main thread.
  ~App();
  App(App&&) = default;
  App& operator=(App&&) = default;
  App(const App&) = delete;
  App& operator=(const App&) = delete;
  AppHandle handle() const { return AppHandle(core_); }
  // main thread: runs the event loop: on ready, creates the windows and the
  // tray of the definition, then calls the set-up routine (an error there
  // ends the loop with code 1 and the framework's message). Returns the exit code.
  int run();

 private:
  std::shared_ptr<AppCore> core_;
};

class Builder {
 public:
  Builder();
  Builder& plugin(std::unique_ptr<Component> component);
  template <class T>
  Builder& manage(T value) {
    add_state(std::type_index(typeid(T)), std::any(std::make_shared<T>(std::move(value))));
    return *this;
  }
  Builder& invoke_handler(InvokeHandler handler);
  Builder& setup(SetupRoutine routine);
  Builder& runtime_threads(std::size_t threads);
  // Builds the application object on `host` (the linked default when null).
  // Fails when a component cannot initialise or the context is unusable.
  qv::Result<App> build(Context context, std::unique_ptr<Host> host = nullptr);

 private:
  void add_state(std::type_index type, std::any value);
  struct Parts;
  std::shared_ptr<Parts> parts_;
};

}  // namespace fw

#include "framework/commands_impl.hpp"
