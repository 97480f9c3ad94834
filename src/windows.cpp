/*
 * Opens, finds, places and moves the application's windows. show_main_panel moves itself onto the
 * main thread and reuses an existing panel. The AppKit helpers act only on the main thread and
 * find their window by title. Float placement is computed in physical pixels with saturating
 * 32-bit arithmetic. Each drag call sets IS_DRAGGING, and only drag_end clears it.
 */
#include "src/windows.hpp"

#include "base/diag.hpp"
#include "framework/appkit.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <optional>

namespace lib {

namespace appkit = fw::appkit;

namespace {

// Titles must match exactly, and the first hit in the host's window order wins.
std::optional<appkit::NSWindow> first_titled(fw::AppHandle app, std::string_view title) {
  for (auto& w : appkit::windows(app.host()))
    if (appkit::title(app.host(), w) == title) return w;
  return std::nullopt;
}

// A double cut towards zero into a 32-bit pixel value; beyond the range it
// saturates, and NaN (never admitted by the command reader) gives 0.
int32_t trunc_i32(double v) {
  // Cuts towards zero: -2.7 gives -2, and 3e9 saturates to 2147483647.
  if (std::isnan(v)) return 0;
  if (v >= double(std::numeric_limits<int32_t>::max())) return std::numeric_limits<int32_t>::max();
  if (v <= double(std::numeric_limits<int32_t>::min())) return std::numeric_limits<int32_t>::min();
  return int32_t(v);
}

// 32-bit sums of pixel coordinates, saturating rather than wrapping.
int32_t add_i32(int64_t a, int64_t b) {
  // The sum is taken in 64 bits, so it cannot wrap before the clamp; for example, 2147483647 + 10
  // gives 2147483647.
  return int32_t(std::clamp<int64_t>(a + b, std::numeric_limits<int32_t>::min(), std::numeric_limits<int32_t>::max()));
}

double clamp01(double p) {
  // NaN fails every comparison and would pass through std::clamp unchanged, so it is mapped to 0
  // first.
  if (std::isnan(p)) return 0;
  return std::clamp(p, 0.0, 1.0);
}

void drag_window(fw::AppHandle app, std::string_view label, double dx, double dy) {
  // The flag is set before any lookup, so even a move that finds no window counts as a drag until
  // drag_end.
  IS_DRAGGING.store(true, std::memory_order_relaxed);
  auto window = app.get_window(label);
  if (!window) return;
  auto pos = window->outer_position();
  if (!pos) return;
  auto monitor = window->current_monitor();
  // The outer check covers a failed query, the inner one a window that is on no monitor.
  if (!monitor || !*monitor) return;
  double s = (*monitor)->scale_factor;
  // The deltas are logical points scaled to physical pixels: dx 10 at scale 2 moves the window 20
  // pixels.
  int32_t x = add_i32(pos->x, trunc_i32(dx * s));
  int32_t y = add_i32(pos->y, trunc_i32(dy * s));
  (void)window->set_position(fw::Position::physical(x, y));
}

}  // namespace

void show_main_panel(fw::AppHandle app, std::string_view page) {
  if (!app.on_main_thread()) {
    (void)app.run_on_main_thread([app, page = std::string(page)] { show_main_panel(app, page); });
    return;
  }
  // An existing panel is only shown and focused, and `page` is then ignored.
  if (auto window = app.get_window(kMainLabel)) {
    (void)window->show();
    (void)window->set_focus();
    return;
  }
  fw::WindowConfig config;
  config.label = std::string(kMainLabel);
  config.url = std::string(page);
  config.title = std::string(kMainTitle);
  config.width = 320;
  config.height = 480;
  auto window = app.create_window(config);
  if (!window) {
    qv::eprintln("Failed to create main panel window: {}", window.error().message());
    return;
  }
  (void)window->set_focus();
}

void apply_nspanel_swizzle(fw::AppHandle app, std::string_view title) {
  auto& host = app.host();
  if (!appkit::is_main_thread(host)) return;
  auto w = first_titled(app, title);
  if (!w) return;
  // Each step stands alone: a host that lacks one still gets the others.
  (void)appkit::set_class_panel(host, *w);
  // The current mask is read and the non-activating bit added, so the other style bits stay; if
  // the read fails, this step is skipped.
  if (auto mask = appkit::style_mask(host, *w))
    (void)appkit::set_style_mask(host, *w, *mask | appkit::kStyleMaskNonactivatingPanel);
  (void)appkit::set_floating_panel(host, *w, true);
  (void)appkit::set_becomes_key_only_if_needed(host, *w, true);
  (void)appkit::set_hides_on_deactivate(host, *w, false);
  (void)appkit::set_movable_by_window_background(host, *w, false);
  (void)appkit::set_collection_behavior(host, *w, kPanelCollectionBehavior);
  (void)appkit::set_level(host, *w, kPanelLevel);
}

void order_window_front(fw::AppHandle app, std::string_view title) {
  if (!appkit::is_main_thread(app.host())) return;
  if (auto w = first_titled(app, title)) (void)appkit::order_front_regardless(app.host(), *w);
}

void position_island_center(const fw::Window& window, double width, double height) {
  auto monitor = window.current_monitor();
  if (!monitor || !*monitor) return;
  const fw::Monitor& m = **monitor;
  double s = m.scale_factor;
  // Example: a monitor at x 0 that is 2880 pixels wide at scale 2 is 1440 points wide, so a
  // 200-point island gets x = (1440 - 200) * 0.5 = 620.
  double x = m.position.x / s + (m.size.width / s - width) * 0.5;
  double y = m.position.y / s + 5;
  (void)window.set_position(fw::Position::logical(x, y));
  (void)window.set_size(fw::LogicalSize{width, height});
}

fw::PhysicalPosition float_placement(const fw::Monitor& m, std::string_view edge, double position) {
  double p = clamp01(position);
  // Example: at scale 2 the size is 128 and the margin 16; on a 3840 x 2160 monitor at the origin,
  // "bottom" with position 0.5 gives x = 0.5 * 3712 = 1856 and y = 2160 - 144 = 2016.
  int32_t size = trunc_i32(64 * m.scale_factor);
  int32_t margin = trunc_i32(8 * m.scale_factor);
  int64_t mx = m.position.x, my = m.position.y;
  int64_t W = m.size.width, H = m.size.height;
  auto along = [&](int64_t extent) { return int64_t(trunc_i32(p * double(extent - size))); };
  if (edge == "top") return {add_i32(mx, along(W)), add_i32(my, margin)};
  if (edge == "bottom") return {add_i32(mx, along(W)), add_i32(my + H, -(int64_t(size) + margin))};
  if (edge == "left") return {add_i32(mx, margin), add_i32(my, along(H))};
  // Any edge other than top, bottom or left, including an unknown one, is placed on the right.
  return {add_i32(mx + W, -(int64_t(size) + margin)), add_i32(my, along(H))};
}

fw::LogicalPosition float_placement_logical(double x0, double y0, double w, double h, std::string_view edge,
                                            double position) {
  double p = clamp01(position);
  // The same rule without scaling or truncation; unknown edges again fall to the right.
  if (edge == "top") return {x0 + (w - 64) * p, y0 + 8};
  if (edge == "bottom") return {x0 + (w - 64) * p, y0 + h - 64 - 8};
  if (edge == "left") return {x0 + 8, y0 + (h - 64) * p};
  return {x0 + w - 64 - 8, y0 + (h - 64) * p};
}

void show_island(fw::AppHandle app) {
  if (auto island = app.get_window(kIslandLabel)) {
    // Positioning comes before showing, so the island appears already in place; the float is
    // hidden while the island is up, and hide_island reverses both steps.
    position_island_center(*island, 200, 44);
    (void)island->show();
    order_window_front(app, kIslandTitle);
  }
  if (auto fl = app.get_window(kFloatLabel)) (void)fl->hide();
}

void hide_island(fw::AppHandle app) {
  if (auto island = app.get_window(kIslandLabel)) (void)island->hide();
  if (auto fl = app.get_window(kFloatLabel)) (void)fl->show();
}

void resize_island(fw::AppHandle app, double width, double height) {
  if (auto island = app.get_window(kIslandLabel)) position_island_center(*island, width, height);
}

void resize_float_window(fw::AppHandle app, double width, double height) {
  if (auto fl = app.get_window(kFloatLabel)) (void)fl->set_size(fw::LogicalSize{width, height});
}

void drag_float_window(fw::AppHandle app, double dx, double dy) { drag_window(app, kFloatLabel, dx, dy); }
void drag_island_window(fw::AppHandle app, double dx, double dy) { drag_window(app, kIslandLabel, dx, dy); }
void drag_end() { IS_DRAGGING.store(false, std::memory_order_relaxed); }

}  // namespace lib
