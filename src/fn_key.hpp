#pragma once
// The Fn key as push-to-talk: a keyboard event tap on modifier-flag changes
// on its own thread "fn-key-tap". Its down edge starts a trigger-path
// recording and its up edge stops it, both on that thread; both edges are
// dropped, other modifier changes pass on.

#include "framework/app.hpp"
#include "platform/cg_event.hpp"

#include <atomic>
#include <optional>

namespace fn_key {

// True from a flags-changed event showing the Fn flag to the next one that
// does not. Only the tap callback reads and writes it.
inline std::atomic<bool> FN_IS_DOWN{false};

// Stores the handle (the first one stays; held weakly, so the tap never
// keeps the application alive) and starts the thread "fn-key-tap"; "Failed
// to spawn fn-key-tap thread: {}" when it cannot. When the tap cannot be
// made the thread writes "Failed to create CGEventTap for fn key.
// Accessibility permission may be required.", asks for the Accessibility
// permission and ends. Otherwise it runs the tap's loop until the
// application ends (its runtime's stop). main thread.
void start_fn_key_listener(fw::AppHandle app);

// The tap's callback: the event to pass on, or nullopt to drop it. Called
// on the thread "fn-key-tap".
std::optional<platform::cg_event::Event> fn_key_callback(platform::cg_event::TapProxy proxy,
                                                         platform::cg_event::EventType type,
                                                         platform::cg_event::Event event, void* user_info);

// Tests only: empties the once-written cells and clears FN_IS_DOWN, as at a
// fresh start of the process.
void reset_for_tests();

}  // namespace fn_key
