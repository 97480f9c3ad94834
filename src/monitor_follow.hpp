#pragma once
// Space and monitor following: the thread "monitor-follow" keeps the float,
// the island and the main panel on the active Space and, when the setting
// `auto_follow_monitor` is on and no drag is under way, moves the float and
// the island to the monitor under the pointer. It only computes and posts;
// every window change runs on the main thread.

#include "base/clock.hpp"
#include "framework/app.hpp"

#include <chrono>
#include <optional>

namespace monitor_follow {

inline constexpr std::chrono::milliseconds kFirstWait{1500};
inline constexpr std::chrono::milliseconds kPeriod{500};

// Starts the thread (never joined); "Failed to spawn monitor-follow thread: {}"
// when it cannot. `clock` times its waits. main thread.
void start_monitor_follow(fw::AppHandle app, qv::Clock& clock = qv::monotonic_clock());

// main thread: every visible window titled "Quorvelin" or "Quorvelin Island"
// that is not on the active Space joins all Spaces and is ordered front.
void space_task(fw::AppHandle app);

// One monitor-following decision, as the thread makes it at each poll.
struct Move {
  fw::LogicalPosition float_position;
  fw::LogicalPosition island_position;
  double scale = 1.0;  // the target monitor's
};
// The monitor containing `pointer` (logical), the first in the list; nullopt
// when none does.
std::optional<fw::Monitor> monitor_under(const std::vector<fw::Monitor>& monitors, double px, double py);
// Where the float and the island go on `monitor` for the float's settings.
Move placement_on(const fw::Monitor& monitor, std::string_view edge, double position);

}  // namespace monitor_follow
