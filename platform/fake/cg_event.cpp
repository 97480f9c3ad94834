/*
 * Records every keyboard event posted through the fake cg_event API in one lazily built State,
 * which the fake namespace reads back and waits on. Scripted failures make source or key-event
 * creation return errors. A posted event is logged and waiters are woken; when the accessibility
 * fake reports trust, the event is also forwarded to the pasteboard fake's focused application.
 */
#include "platform/fake/cg_event_fake.hpp"

#include "platform/fake/accessibility_fake.hpp"
#include "platform/fake/pasteboard_fake.hpp"

#include <condition_variable>
#include <mutex>

namespace platform::cg_event {

namespace {

struct State {
  std::mutex mu;
  std::condition_variable cv;
  fake::Failures failures;
  std::vector<fake::Posted> posted;
  std::size_t sources = 0;
};

State& state() {
  static State s;
  return s;
}

}  // namespace

qv::Result<EventSource> create_source(SourceState source_state) {
  auto& s = state();
  std::lock_guard lock(s.mu);
  // A failed creation leaves the source counter unchanged.
  if (s.failures.source) return qv::fail("No event source could be made");
  ++s.sources;
  return EventSource{source_state, nullptr};
}

qv::Result<Event> create_keyboard_event(const EventSource& source, KeyCode key, bool key_down) {
  auto& s = state();
  std::lock_guard lock(s.mu);
  // Key-down and key-up failures are separate, so a test can let the press succeed and make the
  // release fail.
  if (key_down ? s.failures.key_down : s.failures.key_up) return qv::fail("No keyboard event could be made");
  return Event{source.state, key, key_down, 0, nullptr};
}

void set_flags(Event& event, EventFlags flags) { event.flags = flags; }

void post(const Event& event, TapLocation tap) {
  auto& s = state();
  {
    std::lock_guard lock(s.mu);
    s.posted.push_back(fake::Posted{event.source_state, event.key, event.key_down, event.flags, tap,
                                    std::chrono::steady_clock::now(), std::this_thread::get_id()});
  }
  // Notified outside the lock; wait_for_posted wakes and rechecks the count.
  s.cv.notify_all();
  // Like the system, events of an untrusted application reach no other one.
  if (accessibility::fake::trusted()) pasteboard::fake::deliver_key_event(event.key, event.key_down, event.flags);
}

namespace fake {

void reset() {
  auto& s = state();
  std::lock_guard lock(s.mu);
  s.failures = {};
  s.posted.clear();
  s.sources = 0;
}

void set_failures(Failures failures) {
  auto& s = state();
  std::lock_guard lock(s.mu);
  s.failures = failures;
}

std::vector<Posted> posted() {
  auto& s = state();
  std::lock_guard lock(s.mu);
  return s.posted;
}

bool wait_for_posted(std::size_t count, std::chrono::milliseconds limit) {
  auto& s = state();
  std::unique_lock lock(s.mu);
  // Returns false if fewer than count events arrived before limit; a count already met returns
  // true at once.
  return s.cv.wait_for(lock, limit, [&] { return s.posted.size() >= count; });
}

std::size_t sources_created() {
  auto& s = state();
  std::lock_guard lock(s.mu);
  return s.sources;
}

}  // namespace fake

}  // namespace platform::cg_event
