// Posting keystrokes goes through XTest on the display connection of the
// GTK main loop, which comes with the desktop host; until then no event
// source can be made and callers get their documented failure.
#include "platform/cg_event.hpp"

namespace platform::cg_event {

qv::Result<EventSource> create_source(SourceState) {
  return qv::fail("Keyboard events cannot be posted on this desktop yet");
}

qv::Result<Event> create_keyboard_event(const EventSource&, KeyCode, bool) {
  return qv::fail("Keyboard events cannot be posted on this desktop yet");
}

void set_flags(Event& event, EventFlags flags) { event.flags = flags; }

void post(const Event&, TapLocation) {}

}  // namespace platform::cg_event
