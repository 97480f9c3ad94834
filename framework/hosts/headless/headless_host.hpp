#pragma once
// An in-process model of a desktop: windows with label, title, position,
// size and visibility; monitors; the pointer; the tray and its menu; global
// shortcuts; pages that receive what the native side delivers. Pages are not
// rendered. Tests drive it through the control methods and read its model.

#include "framework/host.hpp"

#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <thread>

namespace fw {

class HeadlessHost : public Host {
 public:
  HeadlessHost();

  bool on_main_thread() const override;
  std::string_view name() const override { return "headless"; }

  struct WindowModel {
    WindowConfig config;
    PhysicalPosition position;
    LogicalSize logical_size;
    bool visible = false;
    bool maximized = false;
    bool focused = false;
    int drag_starts = 0;
    NativeWindowState native;  // as the window layer last set it
    int space = 0;             // the Space the window was put on
    int front_orders = 0;      // order_front_regardless calls
    uint64_t page_load = 0;    // the load of the page it shows
  };
  struct TrayModel {
    TrayConfig config;
    MenuModel menu;
  };

  // Test controls. any thread.
  void set_monitors(std::vector<Monitor> monitors, std::size_t primary = 0);
  void set_cursor(PhysicalPosition position);
  // A page posts a bridge message (carried to the main thread), from the
  // page its webview shows when the message arrives there.
  void page_post(std::string webview, std::string message, Origin origin = Origin::Local);
  // The webview's page loads anew (a reload): what was meant for the page
  // before is lost, as in a real webview. Returns once the new page is there.
  // Not from the main thread.
  void reload_page(std::string webview);
  // Everything delivered to a webview's page so far, as JSON texts.
  std::vector<std::string> page_inbox(std::string_view webview) const;
  // Forgets what was delivered so far (long runs: a fuzzer's millions of calls).
  void clear_page_inboxes();
  // Called on the main thread for each delivery, after it is recorded.
  void set_page_receiver(std::string webview, std::function<void(const std::string&)> receiver);
  void click_menu_item(std::string id);
  void fire_shortcut(uint32_t id, ShortcutState state);
  std::optional<WindowModel> window(std::string_view label) const;
  std::optional<TrayModel> tray(std::string_view id) const;
  std::map<uint32_t, ShortcutSpec> shortcuts() const;
  // Requests an address of the application's scheme, as a webview would.
  std::optional<AssetResponse> fetch(std::string_view url) const;
  // Spaces: each window sits on one (the active one when it was created);
  // switching the active Space leaves the windows where they are. A window
  // whose collection behaviour can join all Spaces is on every Space.
  void set_active_space(int space);
  int active_space() const;
  void move_to_space(std::string_view label, int space);
  // Labels front to back, as the windows were last ordered front (then the
  // rest in creation order).
  std::vector<std::string> stacking_order() const;
  // The activation policy last set, if any.
  std::optional<int64_t> activation_policy() const;
  // Blocks until every task posted before the call has run. Not from the main thread.
  bool flush();

 protected:
  int run_impl() override;
  bool post_impl(std::function<void()> task) override;
  void quit_impl(int code) override;

  qv::Result<void> create_window_impl(const WindowConfig& config) override;
  bool has_window_impl(std::string_view label) const override;
  std::vector<std::string> window_labels_impl() const override;
  void show_impl(std::string_view label) override;
  void hide_impl(std::string_view label) override;
  void focus_impl(std::string_view label) override;
  void close_impl(std::string_view label) override;
  void set_position_impl(std::string_view label, PhysicalPosition position) override;
  void set_inner_size_impl(std::string_view label, LogicalSize size) override;
  PhysicalPosition outer_position_impl(std::string_view label) const override;
  PhysicalSize inner_size_impl(std::string_view label) const override;
  PhysicalSize outer_size_impl(std::string_view label) const override;
  bool is_visible_impl(std::string_view label) const override;
  bool is_maximized_impl(std::string_view label) const override;
  std::string title_impl(std::string_view label) const override;
  double scale_factor_impl(std::string_view label) const override;
  std::optional<Monitor> current_monitor_impl(std::string_view label) const override;
  void start_dragging_impl(std::string_view label) override;
  void toggle_maximize_impl(std::string_view label) override;
  std::vector<Monitor> available_monitors_impl() const override;
  std::optional<Monitor> primary_monitor_impl() const override;
  PhysicalPosition cursor_position_impl() const override;

  void deliver_to_page_impl(const PageRef& page, std::string message) override;

  qv::Result<void> set_activation_policy_impl(int64_t policy) override;
  qv::Result<NativeWindowState> native_state_impl(std::string_view label) const override;
  qv::Result<void> set_native_state_impl(std::string_view label, const NativeWindowState& state) override;
  qv::Result<void> order_front_regardless_impl(std::string_view label) override;
  bool is_on_active_space_impl(std::string_view label) const override;

  qv::Result<void> create_tray_impl(const TrayConfig& config) override;
  bool has_tray_impl(std::string_view tray_id) const override;
  qv::Result<void> set_tray_menu_impl(std::string_view tray_id, const MenuModel& menu) override;
  void set_tray_tooltip_impl(std::string_view tray_id, std::string_view tooltip) override;
  void update_menu_item_impl(const MenuItemModel& item) override;

  qv::Result<void> register_shortcut_impl(uint32_t id, const ShortcutSpec& shortcut) override;
  void unregister_shortcut_impl(uint32_t id) override;

 private:
  const Monitor* monitor_at(PhysicalPosition p) const;  // mu_ held
  double scale_of(const WindowModel& w) const;           // mu_ held

  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> queue_;
  bool running_ = false;
  bool ended_ = false;
  bool quit_ = false;
  int exit_code_ = 0;
  std::thread::id main_id_;

  std::map<std::string, WindowModel, std::less<>> windows_;
  uint64_t last_load_ = 0;
  std::vector<std::string> window_order_;
  std::vector<std::string> stack_;  // front to back
  int active_space_ = 0;
  std::optional<int64_t> activation_policy_;
  std::vector<Monitor> monitors_;
  std::size_t primary_ = 0;
  PhysicalPosition cursor_;
  std::map<std::string, TrayModel, std::less<>> trays_;
  std::map<uint32_t, ShortcutSpec> shortcuts_;
  std::map<std::string, std::vector<std::string>, std::less<>> inbox_;
  std::map<std::string, std::function<void(const std::string&)>, std::less<>> receivers_;
};

}  // namespace fw
