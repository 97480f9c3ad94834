#pragma once
// The host seam: everything that touches a window system. The public methods
// are written once here (thread checks, unknown labels); each host implements
// the *_impl hooks. All window, page, tray and shortcut work happens on the
// host's main thread; other threads post closures with `post`.
//
// Pages load asynchronously: a message delivered before the page's script
// listens is lost, as in a real webview. Answers and events reach a page as
// one JSON text each, through `deliver_to_page`.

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
};

struct ShortcutSpec {
  uint32_t modifiers = 0;  // platform::hotkey bits
  uint32_t key = 0;        // platform::hotkey key code
  std::string text;        // as registered, for messages
};

enum class ShortcutState { Pressed, Released };

// Set by the application object before the loop starts; called on the main thread.
struct HostCallbacks {
  std::function<void()> on_ready;
  std::function<void(const std::string& webview, const std::string& window, Origin, std::string message)> on_page_message;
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

  // Pages. main thread only.
  void deliver_to_page(std::string_view webview, std::string message);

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

  virtual void deliver_to_page_impl(std::string_view webview, std::string message) = 0;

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

}  // namespace fw
