/*
 * Host is the checked front of a platform back end. Each public operation verifies that it runs on
 * the main thread and, where it names one, that the window or tray exists. It then forwards to the
 * matching *_impl method the back end supplies, so those methods can rely on these preconditions.
 * Failures come back as qv::Result with a readable message. Queries that cannot fail answer empty
 * or false off the main thread instead. A few optional features have default impls here that
 * report them unsupported.
 */
#include "framework/host.hpp"

#include "base/diag.hpp"

#include <fmt/format.h>

namespace fw {

namespace {
qv::Result<void> off_main() { return qv::fail("window operations must run on the main thread"); }
}  // namespace

qv::Result<void> Host::check_window(std::string_view label) const {
  if (!on_main_thread()) return off_main();
  if (!has_window_impl(label)) return qv::fail(fmt::format("window not found: {}", label));
  return {};
}

// QV_CHECKED runs check_window and returns its error early, then pastes its second argument as a
// statement. Getters pass "return x_impl(l)"; setters are followed by their own return {}.
#define QV_CHECKED(label, call) \
  if (auto ok = check_window(label); !ok) return std::unexpected(ok.error()); \
  call;

qv::Result<void> Host::create_window(const WindowConfig& config) {
  // The label must be non-empty and not yet used, so create_window_impl never sees a duplicate.
  if (!on_main_thread()) return off_main();
  if (config.label.empty()) return qv::fail("a window needs a label");
  if (has_window_impl(config.label)) return qv::fail(fmt::format("a window labelled {} already exists", config.label));
  return create_window_impl(config);
}
// Off the main thread these answer false or an empty list rather than failing, which a caller
// cannot tell apart from having no windows.
bool Host::has_window(std::string_view label) const { return on_main_thread() && has_window_impl(label); }
std::vector<std::string> Host::window_labels() const {
  return on_main_thread() ? window_labels_impl() : std::vector<std::string>{};
}
qv::Result<void> Host::show(std::string_view l) { QV_CHECKED(l, show_impl(l)) return {}; }
qv::Result<void> Host::hide(std::string_view l) { QV_CHECKED(l, hide_impl(l)) return {}; }
qv::Result<void> Host::focus(std::string_view l) { QV_CHECKED(l, focus_impl(l)) return {}; }
qv::Result<void> Host::close(std::string_view l) { QV_CHECKED(l, close_impl(l)) return {}; }
qv::Result<void> Host::set_position(std::string_view l, PhysicalPosition p) {
  QV_CHECKED(l, set_position_impl(l, p)) return {};
}
qv::Result<void> Host::set_inner_size(std::string_view l, LogicalSize s) {
  // Written as !(x >= 0), so if the fields are floating-point a NaN fails the comparison and is
  // refused along with negatives.
  if (!(s.width >= 0) || !(s.height >= 0)) return qv::fail("a window size cannot be negative");
  QV_CHECKED(l, set_inner_size_impl(l, s)) return {};
}
qv::Result<PhysicalPosition> Host::outer_position(std::string_view l) const {
  QV_CHECKED(l, return outer_position_impl(l))
}
qv::Result<PhysicalSize> Host::inner_size(std::string_view l) const { QV_CHECKED(l, return inner_size_impl(l)) }
qv::Result<PhysicalSize> Host::outer_size(std::string_view l) const { QV_CHECKED(l, return outer_size_impl(l)) }
qv::Result<bool> Host::is_visible(std::string_view l) const { QV_CHECKED(l, return is_visible_impl(l)) }
qv::Result<bool> Host::is_maximized(std::string_view l) const { QV_CHECKED(l, return is_maximized_impl(l)) }
qv::Result<std::string> Host::title(std::string_view l) const { QV_CHECKED(l, return title_impl(l)) }
qv::Result<double> Host::scale_factor(std::string_view l) const { QV_CHECKED(l, return scale_factor_impl(l)) }
qv::Result<std::optional<Monitor>> Host::current_monitor(std::string_view l) const {
  QV_CHECKED(l, return current_monitor_impl(l))
}
qv::Result<void> Host::start_dragging(std::string_view l) { QV_CHECKED(l, start_dragging_impl(l)) return {}; }
qv::Result<void> Host::toggle_maximize(std::string_view l) { QV_CHECKED(l, toggle_maximize_impl(l)) return {}; }
// These three forward to the back end with no main-thread check.
std::vector<Monitor> Host::available_monitors() const { return available_monitors_impl(); }
std::optional<Monitor> Host::primary_monitor() const { return primary_monitor_impl(); }
PhysicalPosition Host::cursor_position() const { return cursor_position_impl(); }

qv::Result<void> Host::set_activation_policy(int64_t policy) {
  if (!on_main_thread()) return off_main();
  return set_activation_policy_impl(policy);
}
std::vector<std::string> Host::window_list() const {
  return on_main_thread() ? window_list_impl() : std::vector<std::string>{};
}
qv::Result<NativeWindowState> Host::native_state(std::string_view l) const {
  QV_CHECKED(l, return native_state_impl(l))
}
qv::Result<void> Host::set_native_state(std::string_view l, const NativeWindowState& state) {
  QV_CHECKED(l, return set_native_state_impl(l, state))
}
qv::Result<void> Host::order_front_regardless(std::string_view l) {
  QV_CHECKED(l, return order_front_regardless_impl(l))
}
qv::Result<bool> Host::is_on_active_space(std::string_view l) const {
  QV_CHECKED(l, return is_on_active_space_impl(l))
}

namespace {
// Returns the unexpected value itself, so impls with any Result type can return it directly.
std::unexpected<qv::Error> unsupported(std::string_view what) {
  return qv::fail(fmt::format("{} is not supported on this host", what));
}
}  // namespace

// Defaults for back ends without these features. For example, native_state fails there with "the
// native window state is not supported on this host".
qv::Result<void> Host::set_activation_policy_impl(int64_t) { return unsupported("the activation policy"); }
qv::Result<NativeWindowState> Host::native_state_impl(std::string_view) const {
  return unsupported("the native window state");
}
qv::Result<void> Host::set_native_state_impl(std::string_view, const NativeWindowState&) {
  return unsupported("the native window state");
}
qv::Result<void> Host::order_front_regardless_impl(std::string_view) { return unsupported("ordering a window front"); }

#undef QV_CHECKED

void Host::deliver_to_page(const PageRef& page, std::string message) {
  if (!on_main_thread()) {
    // The message is dropped with only a line on standard error; the caller gets no signal.
    qv::eprintln("page delivery off the main thread dropped");
    return;
  }
  // A page reference whose load is 0 is skipped silently.
  if (page.load == 0) return;
  deliver_to_page_impl(page, std::move(message));
}

qv::Result<void> Host::create_tray(const TrayConfig& config) {
  if (!on_main_thread()) return off_main();
  if (config.id.empty()) return qv::fail("a tray icon needs an id");
  // Four bytes per pixel, the product computed in size_t: a 16x16 icon needs 16*16*4 = 1024 bytes.
  if (config.icon_rgba.size() != size_t(config.icon_width) * config.icon_height * 4)
    return qv::fail("tray icon pixels do not match its size");
  return create_tray_impl(config);
}
qv::Result<void> Host::set_tray_menu(std::string_view id, const MenuModel& menu) {
  if (!on_main_thread()) return off_main();
  if (!has_tray_impl(id)) return qv::fail(fmt::format("tray icon not found: {}", id));
  return set_tray_menu_impl(id, menu);
}
qv::Result<void> Host::set_tray_tooltip(std::string_view id, std::string_view tooltip) {
  if (!on_main_thread()) return off_main();
  if (!has_tray_impl(id)) return qv::fail(fmt::format("tray icon not found: {}", id));
  set_tray_tooltip_impl(id, tooltip);
  return {};
}
qv::Result<void> Host::update_menu_item(const MenuItemModel& item) {
  if (!on_main_thread()) return off_main();
  // Nothing is checked beyond the thread, and success is reported whatever update_menu_item_impl
  // does.
  update_menu_item_impl(item);
  return {};
}

qv::Result<void> Host::register_shortcut(uint32_t id, const ShortcutSpec& s) {
  if (!on_main_thread()) return off_main();
  return register_shortcut_impl(id, s);
}
qv::Result<void> Host::unregister_shortcut(uint32_t id) {
  if (!on_main_thread()) return off_main();
  // The impl's outcome is not consulted, so on the main thread this always succeeds; only an
  // off-thread call fails.
  unregister_shortcut_impl(id);
  return {};
}

}  // namespace fw
