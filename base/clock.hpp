#pragma once
// Time source of the background polling threads. The application uses the
// monotonic clock; tests hand the threads a ManualClock and step it, so a
// poller's waits and periods run in microseconds instead of seconds.

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <mutex>

namespace qv {

class Clock {
 public:
  using duration = std::chrono::steady_clock::duration;
  using time_point = std::chrono::steady_clock::time_point;

  virtual ~Clock() = default;
  // any thread
  virtual time_point now() = 0;
  // any thread: returns once `d` has passed on this clock.
  virtual void sleep_for(duration d) = 0;
};

// The process's monotonic clock. any thread
Clock& monotonic_clock();

// A clock that moves only when told. Sleepers wake when `advance` carries
// the time past their deadline. any thread
class ManualClock final : public Clock {
 public:
  time_point now() override;
  void sleep_for(duration d) override;

  // Moves the time forward and wakes every sleeper whose deadline passed.
  void advance(duration d);
  // Blocks until at least `n` threads are asleep on this clock (so a test
  // knows a poller reached its wait before it steps the time).
  void wait_for_sleepers(std::size_t n);
  std::size_t sleepers();
  // Blocks until `n` sleeps have begun on this clock in all, so a test knows
  // a poller finished the round a step started and waits again.
  void wait_for_sleeps(std::size_t n);
  std::size_t sleeps_begun();

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  time_point now_{};
  std::size_t sleepers_ = 0;
  std::size_t sleeps_begun_ = 0;
};

}  // namespace qv
