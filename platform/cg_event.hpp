#pragma once
// Synthetic keyboard events in the manner of Core Graphics: an event source
// for a source state, keyboard events for a virtual key code going down or
// up, their flags, and posting at a tap location. Callers use the macOS
// values (ANSI key codes, the Command flag 0x100000, tap location 0); the
// backend translates (platform/linux: XTest, Command posted as Control, each
// key as the key of the same character in the active layout; platform/fake:
// records what is posted and delivers it to the scripted focused application).
// The pointer's location comes from the window system.

#include "base/error.hpp"

#include <cstdint>
#include <memory>

namespace platform::cg_event {

using KeyCode = uint16_t;      // virtual key code (ANSI layout positions)
using EventFlags = uint64_t;   // modifier and device flags
inline constexpr EventFlags kFlagMaskShift = 0x20000;
inline constexpr EventFlags kFlagMaskControl = 0x40000;
inline constexpr EventFlags kFlagMaskAlternate = 0x80000;
inline constexpr EventFlags kFlagMaskCommand = 0x100000;

enum class SourceState : int32_t { Private = -1, CombinedSession = 0, HidSystem = 1 };
enum class TapLocation : uint32_t { Hid = 0, Session = 1, AnnotatedSession = 2 };

struct EventSource {
  SourceState state = SourceState::HidSystem;
  std::shared_ptr<void> native;  // the backend's own handle
};

struct Event {
  SourceState source_state = SourceState::HidSystem;
  KeyCode key = 0;
  bool key_down = true;
  EventFlags flags = 0;
  std::shared_ptr<void> native;  // the backend's own handle
};

// main thread only (keystrokes are posted where the event loop runs).
// Fails when no source can be made for that state.
qv::Result<EventSource> create_source(SourceState state);

// main thread only. A key-down or key-up event; fails when none can be made.
qv::Result<Event> create_keyboard_event(const EventSource& source, KeyCode key, bool key_down);

// main thread only. Replaces every flag of the event with `flags`.
void set_flags(Event& event, EventFlags flags);

// main thread only. Posts the event into the event stream at `tap`; like the
// system's call it reports nothing (an untrusted application's events are
// silently not delivered to other applications).
void post(const Event& event, TapLocation tap);

// A point on the whole desktop in logical units (physical pixels divided by
// the desktop's scale factor), origin at the top left.
struct PointerLocation {
  double x = 0;
  double y = 0;
  bool operator==(const PointerLocation&) const = default;
};

// any thread. Where the pointer is now; fails when the window system
// cannot tell.
qv::Result<PointerLocation> pointer_location();

}  // namespace platform::cg_event
