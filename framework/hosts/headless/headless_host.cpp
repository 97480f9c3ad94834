/*
 * Acts as a host without a display: windows, trays, shortcuts and monitors are plain models in
 * maps guarded by one mutex, and run executes posted closures in order on the thread that called
 * it. The test controls inject page messages, reloads, menu clicks and shortcut presses by posting
 * them, so callbacks run on the loop thread as they would under a real host; flush waits until
 * everything posted before it has run. Every page load takes a new number from last_load_, and a
 * message addressed to an older number is dropped. The _impl methods dereference find directly, so
 * they need a label that exists.
 */
#include "framework/hosts/headless/headless_host.hpp"

#include <fmt/format.h>

#include <cmath>
#include <future>

namespace fw {

// Starts as the constructing thread; run_impl replaces it with the thread that runs the loop.
HeadlessHost::HeadlessHost() : main_id_(std::this_thread::get_id()) {
  monitors_.push_back(Monitor{std::string("Headless-1"), {0, 0}, {1920, 1080}, 1.0});
}

// Locked because run_impl may write main_id_ from another thread.
bool HeadlessHost::on_main_thread() const {
  std::lock_guard lock(mu_);
  return std::this_thread::get_id() == main_id_;
}

// ---- loop ----

int HeadlessHost::run_impl() {
  {
    // Set before on_ready, so the ready callback already sees on_main_thread as true.
    std::lock_guard lock(mu_);
    main_id_ = std::this_thread::get_id();
    running_ = true;
  }
  if (callbacks().on_ready) callbacks().on_ready();
  for (;;) {
    std::function<void()> task;
    {
      std::unique_lock lock(mu_);
      // quit_ is checked before the queue, so tasks still queued when quit is asked for never run.
      cv_.wait(lock, [&] { return quit_ || !queue_.empty(); });
      if (quit_) break;
      task = std::move(queue_.front());
      queue_.pop_front();
    }
    // Runs without the lock, so a task may post or call host methods that lock mu_; a task calling
    // flush here would wait on itself.
    task();
  }
  // Leftover tasks are moved out under the lock and destroyed on return, outside it. A dropped
  // flush marker thereby breaks its promise, and flush returns false.
  std::deque<std::function<void()>> dropped;
  int code;
  {
    std::lock_guard lock(mu_);
    ended_ = true;
    running_ = false;
    dropped.swap(queue_);
    code = exit_code_;
  }
  cv_.notify_all();
  return code;
}

// Refused once quit is asked for or the loop has ended. The closure is then not queued, and false
// is returned.
bool HeadlessHost::post_impl(std::function<void()> task) {
  {
    std::lock_guard lock(mu_);
    if (ended_ || quit_) return false;
    queue_.push_back(std::move(task));
  }
  cv_.notify_all();
  return true;
}

// The first quit fixes the exit code; later calls change nothing.
void HeadlessHost::quit_impl(int code) {
  {
    std::lock_guard lock(mu_);
    if (quit_) return;
    quit_ = true;
    exit_code_ = code;
  }
  cv_.notify_all();
}

// Since the queue is FIFO, reaching the marker means every earlier task has run. Calling it from
// the loop thread would block forever.
bool HeadlessHost::flush() {
  auto done = std::make_shared<std::promise<void>>();
  auto f = done->get_future();
  if (!post([done] { done->set_value(); })) return false;
  try {
    f.get();
    return true;
  } catch (const std::future_error&) {
    return false;  // the loop ended before reaching our marker
  }
}

// ---- test controls ----

void HeadlessHost::set_monitors(std::vector<Monitor> monitors, std::size_t primary) {
  // An out-of-range primary falls back to 0. For example, three monitors with primary 5 gives
  // primary 0. With an empty list, primary_monitor_impl returns nullopt.
  std::lock_guard lock(mu_);
  monitors_ = std::move(monitors);
  primary_ = primary < monitors_.size() ? primary : 0;
}

void HeadlessHost::set_cursor(PhysicalPosition p) {
  std::lock_guard lock(mu_);
  cursor_ = p;
}

// The load number is read when the task runs, not when it is posted, and is 0 if the window is
// gone by then.
void HeadlessHost::page_post(std::string webview, std::string message, Origin origin) {
  post([this, webview = std::move(webview), message = std::move(message), origin]() mutable {
    uint64_t load = 0;
    {
      std::lock_guard lock(mu_);
      if (auto it = windows_.find(webview); it != windows_.end()) load = it->second.page_load;
    }
    std::string window = webview;  // each window carries one webview of the same label
    if (callbacks().on_page_message) callbacks().on_page_message(PageRef{webview, load}, window, origin, std::move(message));
  });
}

// Gives the window a fresh load number, so messages still addressed to the old PageRef are
// dropped. It then reports the load and waits for it. An unknown label does nothing.
void HeadlessHost::reload_page(std::string webview) {
  post([this, webview = std::move(webview)] {
    PageRef page{webview, 0};
    {
      std::lock_guard lock(mu_);
      auto it = windows_.find(webview);
      if (it == windows_.end()) return;
      page.load = it->second.page_load = ++last_load_;
    }
    if (callbacks().on_page_load) callbacks().on_page_load(page);
  });
  flush();
}

std::vector<std::string> HeadlessHost::page_inbox(std::string_view webview) const {
  std::lock_guard lock(mu_);
  auto it = inbox_.find(webview);
  return it == inbox_.end() ? std::vector<std::string>{} : it->second;
}

void HeadlessHost::clear_page_inboxes() {
  std::lock_guard lock(mu_);
  inbox_.clear();
}

void HeadlessHost::set_page_receiver(std::string webview, std::function<void(const std::string&)> receiver) {
  std::lock_guard lock(mu_);
  receivers_[std::move(webview)] = std::move(receiver);
}

// Checked when the task runs: an item disabled in any tray suppresses the click, while an id found
// in no menu is still passed on.
void HeadlessHost::click_menu_item(std::string id) {
  post([this, id = std::move(id)] {
    {
      // A disabled item cannot be picked.
      std::lock_guard lock(mu_);
      for (const auto& [tray_id, tray] : trays_)
        for (const auto& item : tray.menu.items)
          if (item.id == id && !item.enabled) return;
    }
    if (callbacks().on_menu_item) callbacks().on_menu_item(id);
  });
}

// Passes any id through, whether or not it is registered.
void HeadlessHost::fire_shortcut(uint32_t id, ShortcutState state) {
  post([this, id, state] {
    if (callbacks().on_shortcut) callbacks().on_shortcut(id, state);
  });
}

std::optional<HeadlessHost::WindowModel> HeadlessHost::window(std::string_view label) const {
  std::lock_guard lock(mu_);
  auto it = windows_.find(label);
  if (it == windows_.end()) return std::nullopt;
  return it->second;
}

std::optional<HeadlessHost::TrayModel> HeadlessHost::tray(std::string_view id) const {
  std::lock_guard lock(mu_);
  auto it = trays_.find(id);
  if (it == trays_.end()) return std::nullopt;
  return it->second;
}

std::map<uint32_t, ShortcutSpec> HeadlessHost::shortcuts() const {
  std::lock_guard lock(mu_);
  return shortcuts_;
}

// Calls serve_asset directly on the calling thread rather than through the loop.
std::optional<AssetResponse> HeadlessHost::fetch(std::string_view url) const {
  if (!callbacks().serve_asset) return std::nullopt;
  return callbacks().serve_asset(url);
}

// ---- windows ----

const Monitor* HeadlessHost::monitor_at(PhysicalPosition p) const {
  // Each monitor is a half-open rectangle. For example, on 1920x1080 at (0,0), x = 1920 lies
  // outside. The returned pointer points into monitors_, so callers hold mu_.
  for (const auto& m : monitors_) {
    if (p.x >= m.position.x && p.y >= m.position.y && p.x < m.position.x + int64_t(m.size.width) &&
        p.y < m.position.y + int64_t(m.size.height))
      return &m;
  }
  return nullptr;
}

// Uses the monitor under the window's top-left corner, or else the primary, or else 1.0.
double HeadlessHost::scale_of(const WindowModel& w) const {
  if (const Monitor* m = monitor_at(w.position)) return m->scale_factor;
  return monitors_.empty() ? 1.0 : monitors_[primary_].scale_factor;
}

// Centering uses the physical size on the primary. For example, 800x600 on 1920x1080 at scale 1
// gives (560, 240); on 3840x2160 at scale 2 it gives (1120, 480). A window that is not centred
// keeps WindowModel's default position.
qv::Result<void> HeadlessHost::create_window_impl(const WindowConfig& config) {
  std::unique_lock lock(mu_);
  WindowModel w;
  w.config = config;
  w.logical_size = {config.width, config.height};
  w.visible = config.visible;
  w.focused = config.visible && config.focus;
  if (config.center && !monitors_.empty()) {
    const Monitor& m = monitors_[primary_];
    w.position = {int32_t(m.position.x + (int64_t(m.size.width) - std::lround(config.width * m.scale_factor)) / 2),
                  int32_t(m.position.y + (int64_t(m.size.height) - std::lround(config.height * m.scale_factor)) / 2)};
  }
  w.space = active_space_;
  const PageRef page{config.label, w.page_load = ++last_load_};
  windows_.emplace(config.label, w);
  window_order_.push_back(config.label);
  stack_.push_back(config.label);
  // Unlocked before on_page_load, so the callback can call back into the host.
  lock.unlock();
  if (callbacks().on_page_load) callbacks().on_page_load(page);
  return {};
}

bool HeadlessHost::has_window_impl(std::string_view label) const {
  std::lock_guard lock(mu_);
  return windows_.count(label) != 0;
}

std::vector<std::string> HeadlessHost::window_labels_impl() const {
  std::lock_guard lock(mu_);
  return window_order_;
}

void HeadlessHost::show_impl(std::string_view l) {
  std::lock_guard lock(mu_);
  windows_.find(l)->second.visible = true;
}
void HeadlessHost::hide_impl(std::string_view l) {
  std::lock_guard lock(mu_);
  auto& w = windows_.find(l)->second;
  w.visible = false;
  w.focused = false;
}
// Leaves exactly the named window focused, whether or not it is visible.
void HeadlessHost::focus_impl(std::string_view l) {
  std::lock_guard lock(mu_);
  for (auto& [label, w] : windows_) w.focused = label == l;
}
// Also drops the window's inbox, but not its receiver. The closed page is reported with load 0
// after the lock is released.
void HeadlessHost::close_impl(std::string_view l) {
  {
    std::lock_guard lock(mu_);
    windows_.erase(windows_.find(l));
    std::erase(window_order_, std::string(l));
    std::erase(stack_, std::string(l));
    inbox_.erase(std::string(l));
  }
  if (callbacks().on_page_load) callbacks().on_page_load(PageRef{std::string(l), 0});
}
void HeadlessHost::set_position_impl(std::string_view l, PhysicalPosition p) {
  std::lock_guard lock(mu_);
  windows_.find(l)->second.position = p;
}
void HeadlessHost::set_inner_size_impl(std::string_view l, LogicalSize s) {
  std::lock_guard lock(mu_);
  windows_.find(l)->second.logical_size = s;
}
PhysicalPosition HeadlessHost::outer_position_impl(std::string_view l) const {
  std::lock_guard lock(mu_);
  return windows_.find(l)->second.position;
}
// Rounds logical size times scale. For example, 800x600 at scale 1.5 gives 1200x900.
PhysicalSize HeadlessHost::inner_size_impl(std::string_view l) const {
  std::lock_guard lock(mu_);
  const auto& w = windows_.find(l)->second;
  double s = scale_of(w);
  return {uint32_t(std::lround(w.logical_size.width * s)), uint32_t(std::lround(w.logical_size.height * s))};
}
PhysicalSize HeadlessHost::outer_size_impl(std::string_view l) const {
  return inner_size_impl(l);  // no decorations are drawn here
}
bool HeadlessHost::is_visible_impl(std::string_view l) const {
  std::lock_guard lock(mu_);
  return windows_.find(l)->second.visible;
}
bool HeadlessHost::is_maximized_impl(std::string_view l) const {
  std::lock_guard lock(mu_);
  return windows_.find(l)->second.maximized;
}
std::string HeadlessHost::title_impl(std::string_view l) const {
  std::lock_guard lock(mu_);
  return windows_.find(l)->second.config.title;
}
double HeadlessHost::scale_factor_impl(std::string_view l) const {
  std::lock_guard lock(mu_);
  return scale_of(windows_.find(l)->second);
}
std::optional<Monitor> HeadlessHost::current_monitor_impl(std::string_view l) const {
  std::lock_guard lock(mu_);
  const Monitor* m = monitor_at(windows_.find(l)->second.position);
  if (!m) return std::nullopt;
  return *m;
}
// Counts the call; nothing moves.
void HeadlessHost::start_dragging_impl(std::string_view l) {
  std::lock_guard lock(mu_);
  windows_.find(l)->second.drag_starts++;
}
void HeadlessHost::toggle_maximize_impl(std::string_view l) {
  std::lock_guard lock(mu_);
  auto& w = windows_.find(l)->second;
  w.maximized = !w.maximized;
}
std::vector<Monitor> HeadlessHost::available_monitors_impl() const {
  std::lock_guard lock(mu_);
  return monitors_;
}
std::optional<Monitor> HeadlessHost::primary_monitor_impl() const {
  std::lock_guard lock(mu_);
  if (monitors_.empty()) return std::nullopt;
  return monitors_[primary_];
}
PhysicalPosition HeadlessHost::cursor_position_impl() const {
  std::lock_guard lock(mu_);
  return cursor_;
}

// ---- native window layer ----

namespace {
// The "can join all Spaces" bit of collection_behavior.
constexpr uint64_t kCanJoinAllSpaces = 1;
}

void HeadlessHost::set_active_space(int space) {
  std::lock_guard lock(mu_);
  active_space_ = space;
}
int HeadlessHost::active_space() const {
  std::lock_guard lock(mu_);
  return active_space_;
}
// Unlike the _impl methods, this ignores an unknown label.
void HeadlessHost::move_to_space(std::string_view label, int space) {
  std::lock_guard lock(mu_);
  if (auto it = windows_.find(label); it != windows_.end()) it->second.space = space;
}
std::vector<std::string> HeadlessHost::stacking_order() const {
  std::lock_guard lock(mu_);
  return stack_;
}
std::optional<int64_t> HeadlessHost::activation_policy() const {
  std::lock_guard lock(mu_);
  return activation_policy_;
}
qv::Result<void> HeadlessHost::set_activation_policy_impl(int64_t policy) {
  std::lock_guard lock(mu_);
  activation_policy_ = policy;
  return {};
}
qv::Result<NativeWindowState> HeadlessHost::native_state_impl(std::string_view l) const {
  std::lock_guard lock(mu_);
  return windows_.find(l)->second.native;
}
qv::Result<void> HeadlessHost::set_native_state_impl(std::string_view l, const NativeWindowState& state) {
  std::lock_guard lock(mu_);
  windows_.find(l)->second.native = state;
  return {};
}
// Index 0 of stack_ is the front. Focus is left unchanged.
qv::Result<void> HeadlessHost::order_front_regardless_impl(std::string_view l) {
  std::lock_guard lock(mu_);
  auto& w = windows_.find(l)->second;
  // Ordering a window in shows it, on the Space the user is looking at.
  w.visible = true;
  w.space = active_space_;
  w.front_orders++;
  std::erase(stack_, std::string(l));
  stack_.insert(stack_.begin(), std::string(l));
  return {};
}
// Also true for a window whose native state has the all-Spaces bit, whatever its space is.
bool HeadlessHost::is_on_active_space_impl(std::string_view l) const {
  std::lock_guard lock(mu_);
  const auto& w = windows_.find(l)->second;
  return w.space == active_space_ || (w.native.collection_behavior & kCanJoinAllSpaces) != 0;
}

// ---- pages ----

void HeadlessHost::deliver_to_page_impl(const PageRef& page, std::string message) {
  // The receiver is copied out and called after the lock is released, so it may call the host.
  std::function<void(const std::string&)> receiver;
  {
    std::lock_guard lock(mu_);
    auto w = windows_.find(page.webview);
    // No such page (any more): the message is lost.
    if (w == windows_.end() || w->second.page_load != page.load) return;
    inbox_[page.webview].push_back(message);
    if (auto it = receivers_.find(page.webview); it != receivers_.end()) receiver = it->second;
  }
  if (receiver) receiver(message);
}

// ---- tray ----

qv::Result<void> HeadlessHost::create_tray_impl(const TrayConfig& config) {
  // Replaces any tray with the same id, starting it with an empty menu.
  std::lock_guard lock(mu_);
  trays_[config.id] = TrayModel{config, {}};
  return {};
}
bool HeadlessHost::has_tray_impl(std::string_view id) const {
  std::lock_guard lock(mu_);
  return trays_.count(id) != 0;
}
qv::Result<void> HeadlessHost::set_tray_menu_impl(std::string_view id, const MenuModel& menu) {
  std::lock_guard lock(mu_);
  trays_.find(id)->second.menu = menu;
  return {};
}
void HeadlessHost::set_tray_tooltip_impl(std::string_view id, std::string_view tooltip) {
  std::lock_guard lock(mu_);
  trays_.find(id)->second.config.tooltip = std::string(tooltip);
}
// Replaces the whole item, in every tray whose menu has that id. Separators are never replaced.
void HeadlessHost::update_menu_item_impl(const MenuItemModel& item) {
  std::lock_guard lock(mu_);
  for (auto& [id, tray] : trays_)
    for (auto& m : tray.menu.items)
      if (m.kind != MenuItemModel::Kind::Separator && m.id == item.id) m = item;
}

// ---- shortcuts ----

qv::Result<void> HeadlessHost::register_shortcut_impl(uint32_t id, const ShortcutSpec& s) {
  // Fails when another id already holds the same key and modifiers. Registering an id again
  // replaces its spec.
  std::lock_guard lock(mu_);
  for (const auto& [other, spec] : shortcuts_)
    if (other != id && spec.modifiers == s.modifiers && spec.key == s.key)
      return qv::fail(fmt::format("shortcut {} is already registered", s.text));
  shortcuts_[id] = s;
  return {};
}
void HeadlessHost::unregister_shortcut_impl(uint32_t id) {
  std::lock_guard lock(mu_);
  shortcuts_.erase(id);
}

}  // namespace fw
