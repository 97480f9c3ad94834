/*
 * Drives ManualClock by hand while threads block in sleep_for; advance wakes only the sleepers
 * whose deadline the new time reaches.
 */
#include "base/clock.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

using namespace std::chrono_literals;

TEST(ManualClock, ASleeperWakesOnlyWhenTheTimePassesItsDeadline) {
  qv::ManualClock clock;
  std::atomic<bool> woke{false};
  std::thread sleeper([&] {
    clock.sleep_for(1500ms);
    woke = true;
  });
  // Advancing only after the sleeper has registered fixes its deadline at 0 + 1500 ms, so 1499 ms
  // leaves it asleep and one more millisecond wakes it.
  clock.wait_for_sleepers(1);
  clock.advance(1499ms);
  EXPECT_EQ(clock.sleepers(), 1u);
  EXPECT_FALSE(woke);
  clock.advance(1ms);
  sleeper.join();
  EXPECT_TRUE(woke);
  EXPECT_EQ(clock.now().time_since_epoch(), 1500ms);
}

TEST(ManualClock, SleepersWithDifferentDeadlinesWakeInTurn) {
  qv::ManualClock clock;
  std::atomic<int> woke{0};
  std::thread a([&] { clock.sleep_for(500ms); woke += 1; });
  std::thread b([&] { clock.sleep_for(1000ms); woke += 10; });
  clock.wait_for_sleepers(2);
  clock.advance(500ms);
  a.join();
  EXPECT_EQ(woke, 1);
  EXPECT_EQ(clock.sleepers(), 1u);
  clock.advance(500ms);
  b.join();
  EXPECT_EQ(woke, 11);
}
