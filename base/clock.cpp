/*
 * Provides the process-wide steady clock as a function-local singleton, and a ManualClock whose
 * time moves only through advance. One mutex and one condition variable carry every change, so
 * sleepers, advancers and test waiters wake on the same notifications and each rechecks its own
 * condition.
 */
#include "base/clock.hpp"

#include <thread>

namespace qv {

namespace {

class MonotonicClock final : public Clock {
 public:
  time_point now() override { return std::chrono::steady_clock::now(); }
  void sleep_for(duration d) override { std::this_thread::sleep_for(d); }
};

}  // namespace

Clock& monotonic_clock() {
  static MonotonicClock clock;
  return clock;
}

ManualClock::time_point ManualClock::now() {
  std::lock_guard lock(mutex_);
  return now_;
}

void ManualClock::sleep_for(duration d) {
  std::unique_lock lock(mutex_);
  // A zero or negative d gives a deadline already reached, so the wait returns without blocking.
  const time_point deadline = now_ + d;
  ++sleepers_;
  ++sleeps_begun_;
  changed_.notify_all();
  changed_.wait(lock, [&] { return now_ >= deadline; });
  --sleepers_;
  changed_.notify_all();
}

void ManualClock::advance(duration d) {
  std::lock_guard lock(mutex_);
  now_ += d;
  changed_.notify_all();
}

void ManualClock::wait_for_sleepers(std::size_t n) {
  std::unique_lock lock(mutex_);
  changed_.wait(lock, [&] { return sleepers_ >= n; });
}

void ManualClock::wait_for_sleeps(std::size_t n) {
  std::unique_lock lock(mutex_);
  changed_.wait(lock, [&] { return sleeps_begun_ >= n; });
}

std::size_t ManualClock::sleeps_begun() {
  std::lock_guard lock(mutex_);
  return sleeps_begun_;
}

std::size_t ManualClock::sleepers() {
  std::lock_guard lock(mutex_);
  return sleepers_;
}

}  // namespace qv
