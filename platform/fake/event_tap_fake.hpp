#pragma once
// Test control of the fake event tap and pointer (platform/fake): tests
// inject events, which reach the tap's callback on the tap's own thread, and
// see whether the callback passed each on or dropped it.

#include "platform/cg_event.hpp"

#include <chrono>
#include <optional>
#include <thread>

namespace platform::cg_event::fake {

struct TapCreation {
  TapLocation location;
  TapPlacement placement;
  TapOptions options;
  EventMask events_of_interest;
  bool user_info = false;  // a non-null user-data pointer was given
};

// any thread. No tap, taps allowed, no pointer; a running fake loop ends.
void reset_tap();
// any thread. From now on tap_create gives none.
void set_tap_refused(bool refused);
std::optional<TapCreation> tap_created();
bool tap_enabled();
int tap_enable_calls();
// any thread. Waits until a thread runs the tap's loop.
bool wait_for_tap_loop(std::chrono::milliseconds limit = std::chrono::seconds(10));
std::thread::id tap_thread();
// any thread. Hands one event to the callback on the tap's thread and
// waits: true when it was passed on, false when dropped, nullopt when no
// loop ran in time.
std::optional<bool> inject(EventType type, EventFlags flags,
                           std::chrono::milliseconds limit = std::chrono::seconds(10));
// any thread. Ends the tap's loop (run_tap_loop returns).
void stop_tap_loop();
// any thread
void set_pointer(std::optional<Point> location);

}  // namespace platform::cg_event::fake
