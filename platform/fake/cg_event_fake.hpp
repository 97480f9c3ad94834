#pragma once
// Test control of the fake keyboard events (platform/fake): every posted
// event is recorded; while the accessibility fake is trusted it is also
// delivered to the scripted focused application (pasteboard_fake.hpp).

#include "platform/cg_event.hpp"

#include <chrono>
#include <cstddef>
#include <optional>
#include <thread>
#include <vector>

namespace platform::cg_event::fake {

struct Posted {
  SourceState source_state;
  KeyCode key;
  bool key_down;
  EventFlags flags;
  TapLocation tap;
  std::chrono::steady_clock::time_point time;
  std::thread::id thread;
};

// What fails from now on (each until changed).
struct Failures {
  bool source = false;    // create_source gives none
  bool key_down = false;  // create_keyboard_event gives no key-down event
  bool key_up = false;    // create_keyboard_event gives no key-up event
};

// any thread. No failures, nothing recorded.
void reset();
void set_failures(Failures failures);
// any thread. Every event posted since reset(), in order.
std::vector<Posted> posted();
// any thread. Waits (up to `limit`) until at least `count` events are posted.
bool wait_for_posted(std::size_t count, std::chrono::milliseconds limit = std::chrono::seconds(10));
std::size_t sources_created();  // since reset()

}  // namespace platform::cg_event::fake
