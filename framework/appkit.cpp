/*
 * Maps each AppKit-style call onto the host's per-label window hooks, with the window's label as
 * the only link between an NSWindow and the host. Every native-property setter goes through
 * change_state, which reads the host's whole native-state record for the window, alters one field
 * and writes the record back, so the other fields keep their values. Readers that return plain
 * values turn a host failure into a neutral answer (an empty title, false). The frame-origin pair
 * converts between logical points and the host's physical pixels with the window's scale factor.
 */
#include "framework/appkit.hpp"

#include <cmath>

namespace fw::appkit {

namespace {

// One property of the native state, read, changed and written back.
template <class Change>
qv::Result<void> change_state(fw::Host& app, const NSWindow& w, Change change) {
  // A failed read (window gone, or off the main thread) is passed on unchanged and nothing is
  // written, so a half-changed record never reaches the host.
  auto state = app.native_state(w.label);
  if (!state) return std::unexpected(state.error());
  change(*state);
  return app.set_native_state(w.label, *state);
}

}  // namespace

bool is_main_thread(fw::Host& app) { return app.on_main_thread(); }

qv::Result<void> set_activation_policy(fw::Host& app, ActivationPolicy policy) {
  // The enum's underlying values (Regular 0, Accessory 1, Prohibited 2) go to the host as they
  // are; the host keeps or maps them.
  return app.set_activation_policy(static_cast<int64_t>(policy));
}

std::vector<NSWindow> windows(fw::Host& app) {
  std::vector<NSWindow> out;
  // Labels are moved out of the host's list in its order, so the result keeps the window list's
  // order.
  for (auto& label : app.window_list()) out.push_back(NSWindow{std::move(label)});
  return out;
}

std::string title(fw::Host& app, const NSWindow& w) { return app.title(w.label).value_or(std::string()); }

qv::Result<void> set_class_panel(fw::Host& app, const NSWindow& w) {
  // Only the record's flag is set; what a panel means is left to the host that reads the record.
  return change_state(app, w, [](fw::NativeWindowState& s) { s.is_panel = true; });
}
qv::Result<uint64_t> style_mask(fw::Host& app, const NSWindow& w) {
  auto state = app.native_state(w.label);
  if (!state) return std::unexpected(state.error());
  return state->style_mask;
}
qv::Result<void> set_style_mask(fw::Host& app, const NSWindow& w, uint64_t mask) {
  return change_state(app, w, [mask](fw::NativeWindowState& s) { s.style_mask = mask; });
}
qv::Result<void> set_floating_panel(fw::Host& app, const NSWindow& w, bool v) {
  return change_state(app, w, [v](fw::NativeWindowState& s) { s.floating_panel = v; });
}
qv::Result<void> set_becomes_key_only_if_needed(fw::Host& app, const NSWindow& w, bool v) {
  return change_state(app, w, [v](fw::NativeWindowState& s) { s.becomes_key_only_if_needed = v; });
}
qv::Result<void> set_hides_on_deactivate(fw::Host& app, const NSWindow& w, bool v) {
  return change_state(app, w, [v](fw::NativeWindowState& s) { s.hides_on_deactivate = v; });
}
qv::Result<void> set_movable_by_window_background(fw::Host& app, const NSWindow& w, bool v) {
  return change_state(app, w, [v](fw::NativeWindowState& s) { s.movable_by_window_background = v; });
}
qv::Result<void> set_collection_behavior(fw::Host& app, const NSWindow& w, uint64_t behavior) {
  return change_state(app, w, [behavior](fw::NativeWindowState& s) { s.collection_behavior = behavior; });
}
qv::Result<void> set_level(fw::Host& app, const NSWindow& w, int64_t level) {
  return change_state(app, w, [level](fw::NativeWindowState& s) { s.level = level; });
}

qv::Result<void> order_front_regardless(fw::Host& app, const NSWindow& w) {
  return app.order_front_regardless(w.label);
}
// value_or turns any host error, such as a closed window, into false.
bool is_visible(fw::Host& app, const NSWindow& w) { return app.is_visible(w.label).value_or(false); }
bool is_on_active_space(fw::Host& app, const NSWindow& w) { return app.is_on_active_space(w.label).value_or(false); }

// Physical to logical: an outer position of (200, 100) at scale 2 gives (100, 50). A failure to
// read the position or the scale is returned as it is.
qv::Result<fw::LogicalPosition> frame_origin(fw::Host& app, const NSWindow& w) {
  auto pos = app.outer_position(w.label);
  if (!pos) return std::unexpected(pos.error());
  auto scale = app.scale_factor(w.label);
  if (!scale) return std::unexpected(scale.error());
  return fw::LogicalPosition{pos->x / *scale, pos->y / *scale};
}

qv::Result<void> set_frame_origin(fw::Host& app, const NSWindow& w, fw::LogicalPosition origin) {
  auto scale = app.scale_factor(w.label);
  if (!scale) return std::unexpected(scale.error());
  // Logical times scale: the origin (100, 50) at scale 1.5 gives the physical position (150, 75).
  // An empty result means the product does not fit; it becomes an error and the window is not
  // moved.
  auto physical = fw::Position::logical(origin.x, origin.y).to_physical(*scale);
  if (!physical) return qv::fail("window position out of range");
  return app.set_position(w.label, *physical);
}

}  // namespace fw::appkit
