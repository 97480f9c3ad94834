// Two triggers at nearly the same moment: each interleaving of start, stop
// and snapshot replayed step by step (a transition is held at its critical
// point while the other one runs), and a stress run from several threads
// with the state's invariants checked after every call.

#include "platform/fake/audio_input_fake.hpp"
#include "src/audio.hpp"
#include "tests/support/test_app.hpp"

#include <gtest/gtest.h>
#include <opus/opusfile.h>

#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <random>
#include <thread>

namespace fake = platform::audio_input::fake;
using audio::LifecyclePoint;

namespace {

std::vector<float> noise(std::size_t n, uint32_t seed) {
  std::mt19937 g(seed);
  std::uniform_real_distribution<float> d(-0.6f, 0.6f);
  std::vector<float> v(n);
  for (auto& x : v) x = d(g);
  return v;
}

int64_t decoded_length(const std::vector<uint8_t>& s) {
  int err = 0;
  OggOpusFile* of = op_open_memory(s.data(), s.size(), &err);
  if (!of) return -1;
  const int64_t total = op_pcm_total(of, -1);
  op_free(of);
  return total;
}

// Holds the first transition that reaches `point` until release(), and
// counts the transitions that found the lifecycle busy. The waits are
// bounded only so that a broken build fails instead of hanging.
class Gate {
 public:
  explicit Gate(LifecyclePoint point) : point_(point) {}
  void operator()(LifecyclePoint p) {
    std::unique_lock l(m_);
    if (p == LifecyclePoint::Waiting) {
      ++waiting_;
      cv_.notify_all();
      return;
    }
    if (p != point_ || held_) return;
    held_ = true;
    cv_.notify_all();
    cv_.wait(l, [&] { return released_; });
  }
  // A wait that fails lets the held transition go, so the test ends.
  bool wait_held() { return wait([&] { return held_; }); }
  bool wait_waiting(int n) { return wait([&] { return waiting_ >= n; }); }
  void release() {
    std::lock_guard l(m_);
    released_ = true;
    cv_.notify_all();
  }

 private:
  template <class Pred>
  bool wait(Pred pred) {
    std::unique_lock l(m_);
    if (cv_.wait_for(l, std::chrono::seconds(5), pred)) return true;
    released_ = true;
    cv_.notify_all();
    return false;
  }
  LifecyclePoint point_;
  std::mutex m_;
  std::condition_variable cv_;
  bool held_ = false;
  bool released_ = false;
  int waiting_ = 0;
};

class Race : public testing::Test {
 protected:
  void SetUp() override {
    fake::reset();
    fake::DeviceScript s;
    s.sample_rate = 16000;
    s.channels = 1;
    fake::set_device(s);
    app.record({"recording-started", "recording-stopped"});
  }
  void TearDown() override {
    if (state.is_recording->load()) (void)audio::stop_recording(state);
    fake::reset();
  }
  void hold(LifecyclePoint p) {
    gate = std::make_shared<Gate>(p);
    state.hook = std::make_shared<audio::LifecycleHook>([g = gate](LifecyclePoint at) { (*g)(at); });
  }
  // Seconds of 16 kHz audio in 320-sample buffers.
  static std::vector<fake::Buffer> seconds(double s, uint32_t seed) {
    std::vector<fake::Buffer> out;
    for (std::size_t i = 0; i < std::size_t(s * 50); ++i) out.emplace_back(noise(320, seed + uint32_t(i)));
    return out;
  }
  std::size_t started_events() {
    std::size_t n = 0;
    for (const auto& e : app.events()) n += e.name == "recording-started";
    return n;
  }

  qv::testing::TestApp app;
  audio::AudioState state;
  std::shared_ptr<Gate> gate;
};

}  // namespace

TEST_F(Race, AStartDuringAStopWaitsUntilTheStoppedRecordingIsTakenWhole) {
  ASSERT_TRUE(audio::start_recording(app.handle(), state));
  ASSERT_TRUE(fake::deliver(seconds(2, 1)));
  hold(LifecyclePoint::StopAfterStreamDrop);

  auto stopping = std::async(std::launch::async, [&] { return audio::stop_recording(state); });
  ASSERT_TRUE(gate->wait_held());
  auto starting = std::async(std::launch::async, [&] { return audio::start_recording(app.handle(), state); });
  ASSERT_TRUE(gate->wait_waiting(1));
  gate->release();

  auto stopped = stopping.get();
  ASSERT_TRUE(stopped) << stopped.error().message();
  EXPECT_DOUBLE_EQ(stopped->duration, 2.0);
  EXPECT_EQ(decoded_length(stopped->ogg), 960 * 100 - 312);
  auto started = starting.get();
  ASSERT_TRUE(started) << started.error().message();

  // The new recording has its own session and its stop reaches it.
  ASSERT_TRUE(fake::deliver(seconds(1, 500)));
  auto second = audio::stop_recording(state);
  ASSERT_TRUE(second) << second.error().message();
  EXPECT_DOUBLE_EQ(second->duration, 1.0);
  EXPECT_EQ(fake::live_streams(), 0u);
}

TEST_F(Race, AStopDuringAStartStopsTheRecordingThatStartMakes) {
  struct Case {
    const char* what;
    bool start_fails;
    std::string stop_answer;
  };
  for (const auto& cs : std::vector<Case>{{"start succeeds", false, "No audio samples captured"},
                                          {"start fails", true, "Not currently recording"}}) {
    SCOPED_TRACE(cs.what);
    fake::DeviceScript s;
    s.sample_rate = 16000;
    s.channels = 1;
    s.start_fails = cs.start_fails;
    fake::set_device(s);
    // A failed start never reaches the point after play: hold it at the wait.
    hold(cs.start_fails ? LifecyclePoint::SnapshotBeforeCopy : LifecyclePoint::StartBeforePublish);

    auto starting = std::async(std::launch::async, [&] { return audio::start_recording(app.handle(), state); });
    if (!cs.start_fails) ASSERT_TRUE(gate->wait_held());
    auto stopping = std::async(std::launch::async, [&] { return audio::stop_recording(state); });
    if (!cs.start_fails) {
      ASSERT_TRUE(gate->wait_waiting(1));
      gate->release();
    }
    EXPECT_EQ(bool(starting.get()), !cs.start_fails);
    auto stopped = stopping.get();
    ASSERT_FALSE(stopped);
    EXPECT_EQ(stopped.error().message(), cs.stop_answer);
    // No microphone is left open that no stop could reach.
    EXPECT_FALSE(state.is_recording->load());
    EXPECT_EQ(fake::live_streams(), 0u);
    EXPECT_TRUE(audio::start_recording(app.handle(), state) || cs.start_fails);
    if (state.is_recording->load()) (void)audio::stop_recording(state);
    state.hook.reset();
  }
}

TEST_F(Race, TwoStartsAtOnceMakeOneRecordingAndOneEvent) {
  hold(LifecyclePoint::StartBeforePublish);
  auto first = std::async(std::launch::async, [&] { return audio::start_recording_cmd(app.handle(), state); });
  ASSERT_TRUE(gate->wait_held());
  auto second = std::async(std::launch::async, [&] { return audio::start_recording_cmd(app.handle(), state); });
  ASSERT_TRUE(gate->wait_waiting(1));
  gate->release();

  EXPECT_TRUE(first.get());
  auto refused = second.get();
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "Already recording");
  EXPECT_EQ(fake::streams_built(), 1u);
  EXPECT_EQ(fake::live_streams(), 1u);
  EXPECT_EQ(started_events(), 1u);
}

TEST_F(Race, ASnapshotDuringAStopSeesTheWholeRecordingOrNone) {
  ASSERT_TRUE(audio::start_recording(app.handle(), state));
  ASSERT_TRUE(fake::deliver(seconds(6, 7)));
  hold(LifecyclePoint::StopAfterStreamDrop);
  auto stopping = std::async(std::launch::async, [&] { return audio::stop_recording(state); });
  ASSERT_TRUE(gate->wait_held());
  auto snapshot = std::async(std::launch::async, [&] { return audio::snapshot_audio(state); });
  ASSERT_TRUE(gate->wait_waiting(1));
  gate->release();
  auto stopped = stopping.get();
  ASSERT_TRUE(stopped);
  EXPECT_DOUBLE_EQ(stopped->duration, 6.0);
  auto snap = snapshot.get();
  ASSERT_FALSE(snap);
  EXPECT_EQ(snap.error().message(), "No active recording session");
}

// Starts, stops and snapshots from four threads while a feeder delivers
// audio. After every call, under the lifecycle step so the view is whole:
// the state is one of the three, at most one stream lives and it lives only
// while recording. Every answer is one the state allows, and every stream a
// stop returns is whole (its packets match its duration).
TEST_F(Race, StressKeepsTheStateWhole) {
  std::atomic<bool> done{false};
  std::thread feeder([&] {
    uint32_t seed = 0;
    while (!done.load())
      if (!fake::deliver({noise(320, ++seed)})) std::this_thread::yield();
  });

  std::mutex failures_m;
  std::vector<std::string> failures;
  auto fail = [&](std::string what) {
    std::lock_guard l(failures_m);
    failures.push_back(std::move(what));
  };
  auto check_state = [&] {
    std::lock_guard step(*state.lifecycle);
    const bool recording = state.is_recording->load();
    const bool stream = state.stream->lock()->has_value();
    const bool session = state.session->lock()->has_value();
    const std::size_t live = fake::live_streams();
    const bool whole = (!recording && !stream) || (recording && stream && session);
    if (!whole || live != (stream ? 1u : 0u))
      fail(fmt::format("state: recording {} stream {} session {} live {}", recording, stream, session, live));
  };

  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      std::mt19937 g(uint32_t(t) * 7919u + 1u);
      for (int i = 0; i < 150; ++i) {
        switch (g() % 3) {
          case 0:
            if (auto r = audio::start_recording(app.handle(), state); !r) {
              if (r.error().message() != "Already recording") fail("start: " + r.error().message());
            } else {
              (void)fake::deliver(seconds(0.1, uint32_t(i)));
            }
            break;
          case 1:
            if (auto r = audio::stop_recording(state); r) {
              const auto n = int64_t(std::llround(r->duration * 50));
              if (std::abs(r->duration * 50 - double(n)) > 1e-9 || decoded_length(r->ogg) != 960 * n - 312)
                fail(fmt::format("stop: {} s in {} bytes", r->duration, r->ogg.size()));
            } else if (r.error().message() != "Not currently recording" &&
                       r.error().message() != "No audio samples captured") {
              fail("stop: " + r.error().message());
            }
            break;
          default:
            if (auto r = audio::snapshot_audio(state); !r) {
              const auto& m = r.error().message();
              if (m != "No active recording session" && m != "No audio packets captured yet" &&
                  !m.starts_with("Too short for preview"))
                fail("snapshot: " + m);
            }
        }
        check_state();
      }
    });
  }
  for (auto& t : threads) t.join();
  done = true;
  feeder.join();
  if (state.is_recording->load()) (void)audio::stop_recording(state);
  EXPECT_EQ(fake::live_streams(), 0u);
  EXPECT_EQ(failures, std::vector<std::string>{});
  // And the state still records: a last recording comes back whole.
  ASSERT_TRUE(audio::start_recording(app.handle(), state));
  ASSERT_TRUE(fake::deliver(seconds(1, 9)));
  auto last = audio::stop_recording(state);
  ASSERT_TRUE(last) << last.error().message();
  EXPECT_DOUBLE_EQ(last->duration, 1.0);
}
