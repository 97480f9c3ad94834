#pragma once
// The application's native windows in the manner of AppKit: the shared
// application's activation policy and window list, a window's class (window
// or panel), style mask, panel flags, collection behaviour, level, ordering
// front, visibility, Space and frame origin. Callers use AppKit's numbers
// (policy 1, mask 0x80, behaviour 265, level 2000); the host behind the
// framework's windows keeps or maps them (hosts/headless records every one;
// a desktop host turns them into keep-above, all-workspaces and the like).
//
// Its backends are the hosts, so it is part of the framework: every function
// works over the host's window hooks (framework/host.hpp), and each host
// implements them once. main thread only: off it, every call fails or
// answers the neutral value, as the host seam does.

#include "base/error.hpp"
#include "framework/host.hpp"

#include <cstdint>
#include <string>
#include <vector>

namespace fw::appkit {

enum class ActivationPolicy : int64_t { Regular = 0, Accessory = 1, Prohibited = 2 };

inline constexpr uint64_t kStyleMaskNonactivatingPanel = 0x80;
inline constexpr uint64_t kCollectionCanJoinAllSpaces = 1;
inline constexpr uint64_t kCollectionTransient = 8;
inline constexpr uint64_t kCollectionFullScreenAuxiliary = 256;

// A window of the shared application, naming the framework window behind it.
struct NSWindow {
  std::string label;
};

// main thread only
bool is_main_thread(fw::Host& app);
qv::Result<void> set_activation_policy(fw::Host& app, ActivationPolicy policy);
// The shared application's windows in its window list's order.
std::vector<NSWindow> windows(fw::Host& app);
// The window's title; empty when it has none or is gone.
std::string title(fw::Host& app, const NSWindow& window);

// Changes the window object's class to a panel in place.
qv::Result<void> set_class_panel(fw::Host& app, const NSWindow& window);
qv::Result<uint64_t> style_mask(fw::Host& app, const NSWindow& window);
qv::Result<void> set_style_mask(fw::Host& app, const NSWindow& window, uint64_t mask);
qv::Result<void> set_floating_panel(fw::Host& app, const NSWindow& window, bool value);
qv::Result<void> set_becomes_key_only_if_needed(fw::Host& app, const NSWindow& window, bool value);
qv::Result<void> set_hides_on_deactivate(fw::Host& app, const NSWindow& window, bool value);
qv::Result<void> set_movable_by_window_background(fw::Host& app, const NSWindow& window, bool value);
qv::Result<void> set_collection_behavior(fw::Host& app, const NSWindow& window, uint64_t behavior);
qv::Result<void> set_level(fw::Host& app, const NSWindow& window, int64_t level);

qv::Result<void> order_front_regardless(fw::Host& app, const NSWindow& window);
// false when the window is gone
bool is_visible(fw::Host& app, const NSWindow& window);
bool is_on_active_space(fw::Host& app, const NSWindow& window);

// The frame's origin: the window's top-left corner in logical points.
qv::Result<fw::LogicalPosition> frame_origin(fw::Host& app, const NSWindow& window);
qv::Result<void> set_frame_origin(fw::Host& app, const NSWindow& window, fw::LogicalPosition origin);

}  // namespace fw::appkit
