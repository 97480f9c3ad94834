/*
 * Simulates an event tap with a single never-destroyed TapState. tap_create stores the callback,
 * and run_tap_loop blocks a thread on the condition variable and hands queued events to that
 * callback. inject, called from the test thread, queues one event and waits for its outcome
 * through a shared result slot. A loop ends when the fake stop flag is set, when reset_tap bumps
 * the generation, or when its own FakeTap is marked stopped.
 */
#include "platform/fake/event_tap_fake.hpp"

#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>

namespace platform::cg_event {

namespace {

// One queued event. result is shared with inject's caller, so it stays valid even if inject gives
// up before the loop writes it.
struct Injected {
  EventType type;
  EventFlags flags;
  std::shared_ptr<std::optional<bool>> result;
};

struct TapState {
  std::mutex mu;
  std::condition_variable cv;
  bool refused = false;
  std::optional<fake::TapCreation> created;
  TapCallback callback = nullptr;
  void* user_info = nullptr;
  bool enabled = false;
  int enable_calls = 0;
  bool loop_running = false;
  bool stop = false;
  uint64_t generation = 0;  // bumped by reset, so a stale loop ends
  std::thread::id thread;
  std::deque<Injected> queue;
  std::optional<Point> pointer;
};

// A tap's own state: whether its loop was told to stop (under TapState::mu).
struct FakeTap {
  bool stopped = false;
};

// Null when the tap carries no FakeTap, which run_tap_loop and stop_tap_loop both check for.
FakeTap* fake_tap(const EventTap& tap) { return static_cast<FakeTap*>(tap.native.get()); }

// Never destroyed: a tap thread may still wait on it while the process exits.
TapState& tap_state() {
  static TapState* s = new TapState;
  return *s;
}

}  // namespace

std::optional<EventTap> tap_create(TapLocation location, TapPlacement placement, TapOptions options,
                                   EventMask events_of_interest, TapCallback callback, void* user_info) {
  auto& s = tap_state();
  std::lock_guard lock(s.mu);
  // A null callback is refused like a refused tap, and nothing is recorded.
  if (s.refused || callback == nullptr) return std::nullopt;
  s.created = fake::TapCreation{location, placement, options, events_of_interest, user_info != nullptr};
  s.callback = callback;
  s.user_info = user_info;
  // Each new tap starts disabled; until tap_enable(true), only the two disable notices reach the
  // callback.
  s.enabled = false;
  return EventTap{std::make_shared<FakeTap>()};
}

void tap_enable(const EventTap&, bool enable) {
  auto& s = tap_state();
  std::lock_guard lock(s.mu);
  s.enabled = enable;
  s.enable_calls++;
}

void run_tap_loop(const EventTap& tap) {
  auto& s = tap_state();
  FakeTap* own = fake_tap(tap);
  std::unique_lock lock(s.mu);
  // Remembering the generation lets reset_tap end this loop without touching stop.
  uint64_t generation = s.generation;
  s.loop_running = true;
  // Clearing stop means a fake stop_tap_loop issued before this loop started has no effect on it.
  s.stop = false;
  s.thread = std::this_thread::get_id();
  s.cv.notify_all();
  auto ended = [&] { return s.stop || s.generation != generation || (own && own->stopped); };
  for (;;) {
    s.cv.wait(lock, [&] { return ended() || !s.queue.empty(); });
    if (ended()) break;
    Injected item = std::move(s.queue.front());
    s.queue.pop_front();
    TapCallback callback = s.callback;
    void* user_info = s.user_info;
    // A disabled tap sees nothing but the system's notices.
    bool deliver = s.enabled || item.type == kEventTapDisabledByTimeout || item.type == kEventTapDisabledByUserInput;
    // The callback runs unlocked, so it may call tap functions such as tap_enable, which take the
    // same mutex.
    lock.unlock();
    // An undelivered event counts as passed on; a delivered one counts as dropped when the
    // callback returns an empty optional.
    std::optional<bool> passed = true;
    if (deliver && callback) {
      Event event{SourceState::HidSystem, 0, true, item.flags, nullptr};
      passed = callback(TapProxy{}, item.type, event, user_info).has_value();
    }
    lock.lock();
    *item.result = passed;
    // Wakes inject, which waits for the result or for the loop to end.
    s.cv.notify_all();
  }
  s.loop_running = false;
  s.cv.notify_all();
}

void stop_tap_loop(const EventTap& tap) {
  auto& s = tap_state();
  std::lock_guard lock(s.mu);
  if (FakeTap* own = fake_tap(tap)) own->stopped = true;
  s.cv.notify_all();
}

EventFlags get_flags(const Event& event) { return event.flags; }

std::optional<Point> pointer_location() {
  auto& s = tap_state();
  std::lock_guard lock(s.mu);
  return s.pointer;
}

namespace fake {

void reset_tap() {
  auto& s = tap_state();
  std::lock_guard lock(s.mu);
  s.refused = false;
  s.created.reset();
  s.callback = nullptr;
  s.user_info = nullptr;
  s.enabled = false;
  s.enable_calls = 0;
  s.generation++;
  s.queue.clear();
  s.pointer.reset();
  s.cv.notify_all();
}
void set_tap_refused(bool refused) {
  auto& s = tap_state();
  std::lock_guard lock(s.mu);
  s.refused = refused;
}
std::optional<TapCreation> tap_created() {
  auto& s = tap_state();
  std::lock_guard lock(s.mu);
  return s.created;
}
bool tap_enabled() {
  auto& s = tap_state();
  std::lock_guard lock(s.mu);
  return s.enabled;
}
int tap_enable_calls() {
  auto& s = tap_state();
  std::lock_guard lock(s.mu);
  return s.enable_calls;
}
bool wait_for_tap_loop(std::chrono::milliseconds limit) {
  auto& s = tap_state();
  std::unique_lock lock(s.mu);
  return s.cv.wait_for(lock, limit, [&] { return s.loop_running; });
}
std::thread::id tap_thread() {
  auto& s = tap_state();
  std::lock_guard lock(s.mu);
  return s.thread;
}
std::optional<bool> inject(EventType type, EventFlags flags, std::chrono::milliseconds limit) {
  auto& s = tap_state();
  std::unique_lock lock(s.mu);
  // Both waits use the full limit, so inject can take up to twice limit before returning nullopt.
  if (!s.cv.wait_for(lock, limit, [&] { return s.loop_running; })) return std::nullopt;
  auto result = std::make_shared<std::optional<bool>>();
  s.queue.push_back(Injected{type, flags, result});
  s.cv.notify_all();
  // If the loop ends first, result may still be empty, and nullopt is returned.
  if (!s.cv.wait_for(lock, limit, [&] { return result->has_value() || !s.loop_running; })) return std::nullopt;
  return *result;
}
void stop_tap_loop() {
  auto& s = tap_state();
  std::lock_guard lock(s.mu);
  s.stop = true;
  s.cv.notify_all();
}
void set_pointer(std::optional<Point> location) {
  auto& s = tap_state();
  std::lock_guard lock(s.mu);
  s.pointer = location;
}

}  // namespace fake

}  // namespace platform::cg_event
