#pragma once
// The application's windows: the main panel (made on first use), the float
// button and the island turned into non-activating floating panels, the
// island's centring, the float's placement on a monitor edge, and the window
// commands the float and island views call while they resize or are dragged,
// with the flag that tells the polling threads a drag is under way.

#include "framework/app.hpp"

#include <atomic>
#include <string_view>

namespace lib {

inline constexpr std::string_view kMainLabel = "main";
inline constexpr std::string_view kFloatLabel = "float";
inline constexpr std::string_view kIslandLabel = "island";
inline constexpr std::string_view kMainTitle = "Quorvelin";  // the float's title too
inline constexpr std::string_view kIslandTitle = "Quorvelin Island";

// True while the float or the island is being dragged (from the first drag
// call of a gesture to its drag_end); the polling threads leave the windows
// and the selection alone meanwhile. Relaxed accesses.
inline std::atomic<bool> IS_DRAGGING{false};

// AppKit's numbers for the panels: non-activating style, can join all
// Spaces + transient + full-screen auxiliary, and the level above the rest.
inline constexpr uint64_t kPanelCollectionBehavior = 265;
inline constexpr int64_t kPanelLevel = 2000;

// The main panel's page, and the same page asked to start in its chat view:
// a panel made for a chat click loads after "open-chat-view" was sent, so
// the request travels in its address.
inline constexpr std::string_view kMainPage = "index.html";
inline constexpr std::string_view kMainChatPage = "index.html?open=chat";

// Shows and focuses the main panel, creating it with `page` when it does not
// exist ("Failed to create main panel window: {}" when that fails). Any
// thread: off the main thread it is carried there and not awaited.
void show_main_panel(fw::AppHandle app, std::string_view page = kMainPage);

// main thread: the first window of the window list titled `title` becomes a
// non-activating floating panel. Elsewhere, or with no such window, nothing.
void apply_nspanel_swizzle(fw::AppHandle app, std::string_view title);
// main thread: the first window titled `title` is ordered front regardless
// of whether the application is active. Elsewhere, or with no such window, nothing.
void order_window_front(fw::AppHandle app, std::string_view title);

// main thread: centres `window` horizontally at the top of its monitor
// (5 points below the edge) with the logical size width x height; nothing
// when it is on no monitor.
void position_island_center(const fw::Window& window, double width, double height);

// The float's place on a monitor (physical pixels) for `float_edge` and
// `float_position`, 64 x 64 with a margin of 8, both times the scale factor.
fw::PhysicalPosition float_placement(const fw::Monitor& monitor, std::string_view edge, double position);
// The same rule in logical points, untruncated, for the monitor whose logical
// origin is (x0, y0) and logical size w x h.
fw::LogicalPosition float_placement_logical(double x0, double y0, double w, double h, std::string_view edge,
                                            double position);

// Window commands (main thread; each answers null).
void show_island(fw::AppHandle app);
void hide_island(fw::AppHandle app);
void resize_island(fw::AppHandle app, double width, double height);
void resize_float_window(fw::AppHandle app, double width, double height);
void drag_float_window(fw::AppHandle app, double dx, double dy);
void drag_island_window(fw::AppHandle app, double dx, double dy);
void drag_end();

}  // namespace lib
