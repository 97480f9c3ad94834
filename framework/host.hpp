#pragma once
// The host seam: everything that touches a window system. The public methods
// are written once here (thread checks, unknown labels); each host implements
// the *_impl hooks. All window, page, tray and shortcut work happens on the
// host's main thread; other threads post closures with `post`.
//
// Pages load asynchronously: a message delivered before the page's script
// listens is lost, as in a real webview. Answers and events reach a page as
// one JSON text each, through `deliver_to_page`. Each load of a page in a
// webview is a page of its own (PageRef): what was meant for one load never
// reaches the next.

#include "base/error.hpp"
#include "framework/types.hpp"

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace fw {

// What a host serves for a request of the application's scheme.
struct AssetResponse {
  std::string mime;
  std::vector<uint8_t> body;
  // Sent as the response's Content-Security-Policy (pages only).
  std::optional<std::string> content_security_policy;
};

// One load of a page in a webview. A reload, a navigation, a restarted web
// process or a window made anew is a new load; load 0 is no page at all.
struct PageRef {
  std::string webview;
  uint64_t load = 0;
  bool operator==(const PageRef&) const = default;
};

struct ShortcutSpec {
  uint32_t modifiers = 0;  // platform::hotkey bits
  uint32_t key = 0;        // platform::hotkey key code
  std::string text;        // as registered, for messages
};

enum class ShortcutState { Pressed, Released };

// The native side of a window as the application's window layer sees it
// (class, panel flags, collection behaviour, level). The values are AppKit's
// own numbers; a desktop host maps them onto what its window system offers.
struct NativeWindowState {
  bool is_panel = false;
  uint64_t style_mask = 0;
  bool floating_panel = false;
  bool becomes_key_only_if_needed = false;
  bool hides_on_deactivate = false;
  bool movable_by_window_background = false;
  uint64_t collection_behavior = 0;
  int64_t level = 0;
  bool operator==(const NativeWindowState&) const = default;
};

// Set by the application object before the loop starts; called on the main thread.
struct HostCallbacks {
  std::function<void()> on_ready;
  // A message from the top frame of the page `page` in the window `window`;
  // `origin` is where that page was loaded from. Messages of other frames
  // never reach the application.
  std::function<void(const PageRef& page, const std::string& window, Origin, std::string message)> on_page_message;
  // The webview now shows a new page (load 0: the webview is gone); whatever
  // belonged to its earlier pages is over.
  std::function<void(const PageRef& page)> on_page_load;
  std::function<void(const std::string& item_id)> on_menu_item;
  std::function<void(uint32_t shortcut_id, ShortcutState)> on_shortcut;
  std::function<std::optional<AssetResponse>(std::string_view url)> serve_asset;
};

class Host {
 public:
  virtual ~Host() = default;

  void set_callbacks(HostCallbacks cb) { callbacks_ = std::move(cb); }
  const HostCallbacks& callbacks() const { return callbacks_; }

  // main thread: runs the loop until quit; calls on_ready once first. Returns the exit code.
  int run() { return run_impl(); }
  // any thread: queue a closure for the main thread; false once the loop has ended.
  bool post(std::function<void()> task) { return post_impl(std::move(task)); }
  // any thread: end the loop with this exit code.
  void quit(int code) { quit_impl(code); }
  // any thread
  virtual bool on_main_thread() const = 0;
  // any thread: a short name for messages ("headless", "gtk").
  virtual std::string_view name() const = 0;

  // Windows, by label. main thread only.
  qv::Result<void> create_window(const WindowConfig& config);
  bool has_window(std::string_view label) const;
  std::vector<std::string> window_labels() const;
  qv::Result<void> show(std::string_view label);
  qv::Result<void> hide(std::string_view label);
  qv::Result<void> focus(std::string_view label);
  qv::Result<void> close(std::string_view label);
  qv::Result<void> set_position(std::string_view label, PhysicalPosition position);
  qv::Result<void> set_inner_size(std::string_view label, LogicalSize size);
  qv::Result<PhysicalPosition> outer_position(std::string_view label) const;
  qv::Result<PhysicalSize> inner_size(std::string_view label) const;
  qv::Result<PhysicalSize> outer_size(std::string_view label) const;
  qv::Result<bool> is_visible(std::string_view label) const;
  qv::Result<bool> is_maximized(std::string_view label) const;
  qv::Result<std::string> title(std::string_view label) const;
  qv::Result<double> scale_factor(std::string_view label) const;
  qv::Result<std::optional<Monitor>> current_monitor(std::string_view label) const;
  qv::Result<void> start_dragging(std::string_view label);
  qv::Result<void> toggle_maximize(std::string_view label);
  std::vector<Monitor> available_monitors() const;
  std::optional<Monitor> primary_monitor() const;
  PhysicalPosition cursor_position() const;

  // The native window layer (see framework/appkit.hpp). main thread only.
  // Hosts that do not model a part answer as noted at each hook.
  qv::Result<void> set_activation_policy(int64_t policy);
  // Labels in the shared application's window-list order.
  std::vector<std::string> window_list() const;
  qv::Result<NativeWindowState> native_state(std::string_view label) const;
  qv::Result<void> set_native_state(std::string_view label, const NativeWindowState& state);
  qv::Result<void> order_front_regardless(std::string_view label);
  qv::Result<bool> is_on_active_space(std::string_view label) const;

  // Pages. main thread only. Dropped unless `page` is the page its webview
  // shows now and that page is one of ours.
  void deliver_to_page(const PageRef& page, std::string message);

  // Tray and menus. main thread only.
  qv::Result<void> create_tray(const TrayConfig& config);
  qv::Result<void> set_tray_menu(std::string_view tray_id, const MenuModel& menu);
  qv::Result<void> set_tray_tooltip(std::string_view tray_id, std::string_view tooltip);
  qv::Result<void> update_menu_item(const MenuItemModel& item);

  // Global shortcuts. main thread only.
  qv::Result<void> register_shortcut(uint32_t id, const ShortcutSpec& shortcut);
  qv::Result<void> unregister_shortcut(uint32_t id);

 protected:
  virtual int run_impl() = 0;
  virtual bool post_impl(std::function<void()> task) = 0;
  virtual void quit_impl(int code) = 0;

  virtual qv::Result<void> create_window_impl(const WindowConfig& config) = 0;
  virtual bool has_window_impl(std::string_view label) const = 0;
  virtual std::vector<std::string> window_labels_impl() const = 0;
  virtual void show_impl(std::string_view label) = 0;
  virtual void hide_impl(std::string_view label) = 0;
  virtual void focus_impl(std::string_view label) = 0;
  virtual void close_impl(std::string_view label) = 0;
  virtual void set_position_impl(std::string_view label, PhysicalPosition position) = 0;
  virtual void set_inner_size_impl(std::string_view label, LogicalSize size) = 0;
  virtual PhysicalPosition outer_position_impl(std::string_view label) const = 0;
  virtual PhysicalSize inner_size_impl(std::string_view label) const = 0;
  virtual PhysicalSize outer_size_impl(std::string_view label) const = 0;
  virtual bool is_visible_impl(std::string_view label) const = 0;
  virtual bool is_maximized_impl(std::string_view label) const = 0;
  virtual std::string title_impl(std::string_view label) const = 0;
  virtual double scale_factor_impl(std::string_view label) const = 0;
  virtual std::optional<Monitor> current_monitor_impl(std::string_view label) const = 0;
  virtual void start_dragging_impl(std::string_view label) = 0;
  virtual void toggle_maximize_impl(std::string_view label) = 0;
  virtual std::vector<Monitor> available_monitors_impl() const = 0;
  virtual std::optional<Monitor> primary_monitor_impl() const = 0;
  virtual PhysicalPosition cursor_position_impl() const = 0;

  // Default bodies, so that a host without these parts still builds:
  // unsupported operations fail with "... is not supported on this host";
  // the window list is the label order; every window is on the active Space.
  virtual qv::Result<void> set_activation_policy_impl(int64_t policy);
  virtual std::vector<std::string> window_list_impl() const { return window_labels_impl(); }
  virtual qv::Result<NativeWindowState> native_state_impl(std::string_view label) const;
  virtual qv::Result<void> set_native_state_impl(std::string_view label, const NativeWindowState& state);
  virtual qv::Result<void> order_front_regardless_impl(std::string_view label);
  virtual bool is_on_active_space_impl(std::string_view) const { return true; }

  virtual void deliver_to_page_impl(const PageRef& page, std::string message) = 0;

  virtual qv::Result<void> create_tray_impl(const TrayConfig& config) = 0;
  virtual bool has_tray_impl(std::string_view tray_id) const = 0;
  virtual qv::Result<void> set_tray_menu_impl(std::string_view tray_id, const MenuModel& menu) = 0;
  virtual void set_tray_tooltip_impl(std::string_view tray_id, std::string_view tooltip) = 0;
  virtual void update_menu_item_impl(const MenuItemModel& item) = 0;

  virtual qv::Result<void> register_shortcut_impl(uint32_t id, const ShortcutSpec& shortcut) = 0;
  virtual void unregister_shortcut_impl(uint32_t id) = 0;

 private:
  qv::Result<void> check_window(std::string_view label) const;
  HostCallbacks callbacks_;
};

// The host this program was linked with (headless or gtk).
std::unique_ptr<Host> make_default_host();
// What that host needs of the process (its environment, the window system
// library's thread support) before any other thread of the program starts.
// main thread, first thing in the program.
void prepare_default_host();

}  // namespace fw
