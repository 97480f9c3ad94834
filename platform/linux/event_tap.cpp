// The event tap and the pointer on Linux. X11 never delivers the Fn key
// (the keyboard handles it itself), so no tap can be made: the caller's
// refusal path runs and the other triggers keep working.

#include "platform/cg_event.hpp"

namespace platform::cg_event {

std::optional<EventTap> tap_create(TapLocation, TapPlacement, TapOptions, EventMask, TapCallback, void*) {
  return std::nullopt;
}
void tap_enable(const EventTap&, bool) {}
void run_tap_loop(const EventTap&) {}
EventFlags get_flags(const Event& event) { return event.flags; }

// The desktop host's pointer query comes with it; until then there is no
// event to read a location from, and pointer following skips its polls.
std::optional<Point> pointer_location() { return std::nullopt; }

}  // namespace platform::cg_event
