// The event tap on Linux. X11 never delivers the Fn key
// (the keyboard handles it itself), so no tap can be made: the caller's
// refusal path runs and the other triggers keep working.

#include "platform/cg_event.hpp"

namespace platform::cg_event {

std::optional<EventTap> tap_create(TapLocation, TapPlacement, TapOptions, EventMask, TapCallback, void*) {
  return std::nullopt;
}
void tap_enable(const EventTap&, bool) {}
void run_tap_loop(const EventTap&) {}
void stop_tap_loop(const EventTap&) {}
EventFlags get_flags(const Event& event) { return event.flags; }

}  // namespace platform::cg_event
