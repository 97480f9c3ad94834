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
#include <optional>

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

// ---- the event tap ----
// A tap watches the session's event stream on the thread that runs its loop
// and may drop events. On Linux no tap can be created (X11 never delivers
// the Fn key), so tap_create gives none there.

using EventType = uint32_t;
inline constexpr EventType kEventFlagsChanged = 12;
inline constexpr EventType kEventTapDisabledByTimeout = 0xFFFFFFFE;
inline constexpr EventType kEventTapDisabledByUserInput = 0xFFFFFFFF;
inline constexpr EventFlags kFlagMaskSecondaryFn = 0x800000;
using EventMask = uint64_t;

enum class TapPlacement : uint32_t { HeadInsert = 0, TailAppend = 1 };
enum class TapOptions : uint32_t { Default = 0, ListenOnly = 1 };

struct TapProxy {
  void* native = nullptr;
};
// The tap's callback: the event to pass on, or nullopt to drop it. Called on
// the tap's thread.
using TapCallback = std::optional<Event> (*)(TapProxy proxy, EventType type, Event event, void* user_info);

struct EventTap {
  std::shared_ptr<void> native;  // the backend's own handle
};

// any thread. nullopt when the system refuses the tap (no permission, or
// no tap on this platform).
std::optional<EventTap> tap_create(TapLocation location, TapPlacement placement, TapOptions options,
                                   EventMask events_of_interest, TapCallback callback, void* user_info);
// any thread
void tap_enable(const EventTap& tap, bool enable);
// The calling thread becomes the tap's: adds the tap's source to its run
// loop and runs it until stop_tap_loop is called for the tap.
void run_tap_loop(const EventTap& tap);
// any thread. Makes run_tap_loop of `tap` return (CFRunLoopStop on the tap
// thread's run loop); a loop that starts afterwards returns at once.
void stop_tap_loop(const EventTap& tap);
// any thread. The event's modifier flags.
EventFlags get_flags(const Event& event);

// ---- the pointer ----

struct Point {
  double x = 0;
  double y = 0;
  bool operator==(const Point&) const = default;
};
// any thread. The pointer's location in logical points of the desktop;
// nullopt when no event can be made to read it from.
std::optional<Point> pointer_location();

}  // namespace platform::cg_event
