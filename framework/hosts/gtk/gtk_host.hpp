#pragma once
// The desktop host: GTK 3 windows, each holding one WebKitGTK webview that
// loads the embedded pages through the application's own URI scheme; the
// bridge over script messages; the tray as an Ayatana AppIndicator (which
// falls back to an XEmbed icon by itself); global shortcuts as X11 key grabs.
// Every GTK, WebKit, AppIndicator and Xlib call runs on the main thread (the
// thread that opened the host); other threads post closures with `post`.

#include "framework/assets.hpp"
#include "framework/host.hpp"

#include <atomic>
#include <deque>
#include <memory>
#include <mutex>
#include <thread>

struct _GtkWidget;
struct _WebKitWebView;

namespace fw {

class GtkHost : public Host {
 public:
  // What the host needs of the process, done before any other thread of
  // the program starts: a change of the environment may move it under a
  // thread that reads it, and Xlib's locks must exist before the first
  // display is opened, GDK's included. It sets WebKit's renderer and
  // memory watch in the environment, turns on Xlib's thread support, and
  // takes the launcher's startup id out of the environment (as GTK would
  // when the display opens; it has kept the id already). The program's main
  // thread, first thing; later calls do nothing.
  static void prepare_process();
  // main thread (it becomes the host's main thread): opens the display
  // (X11; under Wayland through XWayland). nullptr when none can be opened.
  // Prepares the process first when that was not done.
  static std::unique_ptr<GtkHost> open();
  ~GtkHost() override;

  bool on_main_thread() const override;
  std::string_view name() const override { return "gtk"; }

  // The native window layer (framework/appkit) maps onto these windows so:
  // - a panel (window class changed to panel) skips the taskbar and the
  //   pager; with the non-activating style bit (0x80) it takes no focus on
  //   click or on map;
  // - a level above the ordinary (> 0, or a floating panel at the ordinary
  //   level) keeps the window above others, below it (< 0) keeps it below;
  // - collection behaviour "can join all Spaces" (1) puts it on every
  //   workspace, "transient" (8) keeps it out of the pager;
  // - an accessory (or prohibited) application's windows all skip the
  //   taskbar, which stands for the Dock and the application switcher;
  // - ordering front regardless shows and raises the window on the current
  //   workspace without giving it the focus;
  // - a Space is an EWMH workspace.
  // A window starts with the state its definition implies (always on top:
  // the floating level 3; always on bottom: -1; on all workspaces: 1), and
  // reads back whatever was set since.

  // Window operations the desktop shell builds panels from. main thread
  // only; each returns false when no window has that label.
  bool set_keep_above(std::string_view label, bool on);
  // false: clicking the window does not take the keyboard focus from the
  // application the user is typing in.
  bool set_accept_focus(std::string_view label, bool on);
  bool set_all_workspaces(std::string_view label, bool on);
  // > 0 above ordinary windows, < 0 below them, 0 ordinary.
  bool set_level(std::string_view label, int level);
  // Raises and shows the window (without taking the focus when it accepts none).
  bool present(std::string_view label);
  std::optional<PhysicalPosition> frame_origin(std::string_view label) const;
  bool set_frame_origin(std::string_view label, PhysicalPosition origin);
  // The window manager's current workspace (nullopt when none is announced).
  std::optional<int> active_workspace() const;
  // The workspace a window is on; -1 on all of them; nullopt when unknown.
  std::optional<int> workspace_of(std::string_view label) const;
  // True when the window is on the active workspace or on all, or when the
  // window manager announces no workspaces.
  bool is_on_active_workspace(std::string_view label) const;

  // For tools and tests. main thread only.
  _GtkWidget* native_window(std::string_view label) const;
  _WebKitWebView* webview(std::string_view label) const;
  // True once the window's page has finished loading (and not since reloaded).
  bool page_loaded(std::string_view label) const;
  // True when transparent windows are drawn with an alpha channel.
  bool compositing() const;

  struct Impl;

 protected:
  GtkHost();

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

  qv::Result<void> set_activation_policy_impl(int64_t policy) override;
  qv::Result<NativeWindowState> native_state_impl(std::string_view label) const override;
  qv::Result<void> set_native_state_impl(std::string_view label, const NativeWindowState& state) override;
  qv::Result<void> order_front_regardless_impl(std::string_view label) override;
  bool is_on_active_space_impl(std::string_view label) const override;

  void deliver_to_page_impl(const PageRef& page, std::string message) override;

  qv::Result<void> create_tray_impl(const TrayConfig& config) override;
  bool has_tray_impl(std::string_view tray_id) const override;
  qv::Result<void> set_tray_menu_impl(std::string_view tray_id, const MenuModel& menu) override;
  void set_tray_tooltip_impl(std::string_view tray_id, std::string_view tooltip) override;
  void update_menu_item_impl(const MenuItemModel& item) override;

  qv::Result<void> register_shortcut_impl(uint32_t id, const ShortcutSpec& shortcut) override;
  void unregister_shortcut_impl(uint32_t id) override;

 private:
  static int drain(void* self);

  std::unique_ptr<Impl> impl_;
  std::atomic<std::thread::id> main_id_;

  // The main-thread task queue: FIFO, drained by one GLib source at a time.
  mutable std::mutex mu_;
  std::deque<std::function<void()>> queue_;
  bool scheduled_ = false;
  bool quit_ = false;
  bool ended_ = false;
  int exit_code_ = 0;
};

}  // namespace fw
