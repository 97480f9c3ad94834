// The grammar monitor: the stability rule poll by poll on a manual clock,
// the byte bounds, pausing, the Accessibility read on the main thread and
// its bound, and the thread itself with its first wait and period, stepped
// instead of slept.

#include "src/grammar_monitor.hpp"

#include "platform/fake/accessibility_fake.hpp"
#include "src/config.hpp"
#include "src/windows.hpp"
#include "tests/support/fixtures.hpp"
#include "tests/support/test_app.hpp"

#include <gtest/gtest.h>
#include <pthread.h>

#include <condition_variable>
#include <future>
#include <mutex>

using namespace std::chrono_literals;
namespace axf = platform::accessibility::fake;
namespace gm = grammar_monitor;

namespace {

// ---- the stability rule ------------------------------------------------------------------

struct Step {
  std::optional<std::string> selection;  // nullopt: the read yields nothing
  // "ai_paste" is the default mode because, as the read-count test shows, the poller reads only in
  // that exact mode; "stt", "ai_chat", "AI_PASTE" and "ai_paste " all read nothing.
  std::string mode = "ai_paste";
  bool paused = false;
  bool dragging = false;
};
// Aggregate order is selection, mode, paused, dragging, so this sets only the pause flag and keeps
// the agent mode.
Step paused(std::string s) { return {std::move(s), "ai_paste", true}; }
Step dragging(std::string s) { return {std::move(s), "ai_paste", false, true}; }
Step in_mode(std::string mode, std::string s) { return {std::move(s), std::move(mode)}; }
// An empty optional, unlike an empty string: the test cases show it drops the pending text, while
// "" is only too short and leaves it.
const Step kNothing{std::nullopt};

// The poll is the zero-based index of the step whose poll emitted; the defaulted equality lets
// whole vectors be compared in EXPECT_EQ.
struct Emission {
  int poll;
  std::string text;
  bool operator==(const Emission&) const = default;
};

// `reads` counts calls to read_selection, so a test can tell a poll that skipped the read from one
// that read and emitted nothing.
struct PollRun {
  std::vector<Emission> emitted;
  int reads = 0;
};

// One poll per step, each 1 s after the one before.
PollRun run_polls(const std::vector<Step>& steps) {
  // Each source lambda captures `poll` by reference, so whichever step the loop is on decides the
  // mode and the selection the poller sees at that moment.
  qv::ManualClock clock;
  PollRun run;
  int poll = 0;
  gm::Sources sources;
  sources.app_mode = [&] { return steps[poll].mode; };
  sources.read_selection = [&] {
    ++run.reads;
    return steps[poll].selection;
  };
  sources.emit = [&](const std::string& text) { run.emitted.push_back({poll, text}); };
  gm::Poller poller(std::move(sources), clock);
  for (; poll < static_cast<int>(steps.size()); ++poll) {
    clock.advance(1s);
    // The pause and drag flags are process-wide atomics, set just before each poll and cleared
    // after the loop so later tests start unpaused and undragged.
    gm::GRAMMAR_MONITOR_PAUSED.store(steps[poll].paused);
    lib::IS_DRAGGING.store(steps[poll].dragging);
    poller.poll();
  }
  gm::GRAMMAR_MONITOR_PAUSED.store(false);
  lib::IS_DRAGGING.store(false);
  return run;
}

// Each step here is built from the text alone, so it uses the "ai_paste" mode and is neither
// paused nor dragged.
std::vector<Step> times(int n, const std::string& s) { return std::vector<Step>(n, Step{s}); }
std::vector<Step> join(std::initializer_list<std::vector<Step>> parts) {
  std::vector<Step> out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

const std::string A = "Their going to the store.";
const std::string B = "Me and him was late.";

TEST(GrammarPoller, TheStabilityRule) {
  struct Case {
    const char* what;
    std::vector<Step> steps;
    std::vector<Emission> emitted;
  };
  // Indices count from zero, so {2, A} is the third poll. For "after A was sent, B then A", B is
  // first seen at poll 3 and still goes out at poll 5: the A at poll 4, the text already sent,
  // does not drop it. With AAA, nothing, AAAA, A is not sent again, because an empty read between
  // sightings does not clear the memory of the last sent text.
  const Case cases[] = {
      {"a held selection is sent once, at the third poll that sees it", times(6, A), {{2, A}}},
      {"selected again later it is not sent again", join({times(3, A), {kNothing}, times(4, A)}), {{2, A}}},
      {"A, B, A restarts the wait for A", join({{Step{A}, Step{B}}, times(3, A)}), {{4, A}}},
      {"a text changing at every poll is never sent", {Step{A}, Step{B}, Step{A}, Step{B}}, {}},
      {"after A was sent, B then A leaves B pending",
       join({times(3, A), {Step{B}, Step{A}, Step{B}}}),
       {{2, A}, {5, B}}},
      {"B is sent once another text went out", join({times(3, A), times(3, B), times(3, A)}), {{2, A}, {5, B}, {8, A}}},
      {"a read that yields nothing drops the pending text", join({{Step{A}, kNothing}, times(3, A)}), {{4, A}}},
      {"an empty selection is only too short: the pending text survives", {Step{A}, Step{""}, Step{A}}, {{2, A}}},
      {"a selection of white space is empty after trimming", {Step{A}, Step{" \n\t\u3000"}, Step{A}}, {{2, A}}},
      {"the text is sent trimmed", times(3, "\n  " + A + " \u00A0"), {{2, A}}},
      {"trimmed and untrimmed forms are the same text", {Step{A}, Step{"  " + A}, Step{A + "\n"}}, {{2, A}}},
      {"another mode forgets the pending text",
       join({{Step{A}, in_mode("stt", A)}, times(3, A)}),
       {{4, A}}},
      {"a paused poll changes nothing", {Step{A}, paused(A), paused(A), Step{A}}, {{3, A}}},
      {"a drag changes nothing", {Step{A}, dragging(A), dragging(B), Step{A}}, {{3, A}}},
      {"a pending text survives a pause and is sent when seen again", {Step{A}, Step{A}, paused(B), Step{A}},
       {{3, A}}},
  };
  // SCOPED_TRACE attaches the case description to any failure in this iteration, and each case
  // gets a fresh poller through run_polls.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(run_polls(c.steps).emitted, c.emitted);
  }
}

// The bounds are 10 to 5000 bytes inclusive, measured in UTF-8 bytes after trimming. For example,
// 4999 'a' plus a two-byte é is 5001 bytes and is not sent, while 4998 'a' plus é is exactly 5000
// and is.
TEST(GrammarPoller, LengthBoundsCountBytesAfterTrimming) {
  const std::string e = "\u00E9";  // two bytes
  struct Case {
    const char* what;
    std::string text;
    bool sent;
  };
  const Case cases[] = {
      {"9 bytes", "123456789", false},
      {"10 bytes", "1234567890", true},
      {"two spaces, ten letters, two spaces", "  abcdefghij  ", true},
      {"two spaces, nine letters, two spaces", "  abcdefghi  ", false},
      {"five two-byte letters are 10 bytes", e + e + e + e + e, true},
      {"four two-byte letters and one are 9 bytes", e + e + e + e + "a", false},
      {"ten two-byte letters are 20 bytes", e + e + e + e + e + e + e + e + e + e, true},
      {"5000 bytes", std::string(5000, 'a'), true},
      {"5001 bytes", std::string(5001, 'a'), false},
      {"a two-byte letter ending at byte 5000", std::string(4998, 'a') + e, true},
      {"a two-byte letter across the bound", std::string(4999, 'a') + e, false},
      {"5001 bytes with white space trimmed to 5000", " " + std::string(5000, 'a'), true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Four polls are more than the three that a held text needs before it is sent.
    PollRun run = run_polls(times(4, c.text));
    EXPECT_EQ(run.emitted.size(), c.sent ? 1u : 0u);
    // The read happens at every poll whatever the length; the bounds only decide whether the text
    // is emitted.
    EXPECT_EQ(run.reads, 4);
  }
}

TEST(GrammarPoller, NothingIsReadOutsideAgentModeOrWhilePaused) {
  struct Case {
    const char* what;
    Step step;
  };
  const Case cases[] = {
      {"stt", in_mode("stt", A)},
      {"ai_chat", in_mode("ai_chat", A)},
      {"the mode compared exactly", in_mode("AI_PASTE", A)},
      {"a blank after the mode", in_mode("ai_paste ", A)},
      {"a dictation under way", paused(A)},
      {"a window dragged", dragging(A)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Five identical polls are enough for any text to have been sent, so an empty result here
    // comes from the mode or the flag and not from timing.
    PollRun run = run_polls(std::vector<Step>(5, c.step));
    EXPECT_EQ(run.reads, 0);
    EXPECT_TRUE(run.emitted.empty());
  }
}

// ---- the Accessibility read -------------------------------------------------------------

class GrammarRead : public ::testing::Test {
 protected:
  // The fake's state is global, so it is reset on both sides of every test to keep one test's
  // focus or trust setting from leaking into the next.
  void SetUp() override { axf::reset(); }
  void TearDown() override { axf::reset(); }
  qv::testing::TestApp app;
};

// Each row sets the fake's system-wide element, trust and focus. Only a string value gives a text,
// and an empty selection gives "" rather than nothing.
TEST_F(GrammarRead, TheFocusedElementsSelectedText) {
  using platform::accessibility::AxError;
  using platform::accessibility::OtherValue;
  struct Case {
    const char* what;
    bool system_wide;
    bool trusted;
    std::optional<axf::SelectedText> focus;
    std::optional<std::string> want;
  };
  const Case cases[] = {
      {"a selection", true, true, axf::SelectedText{A}, A},
      {"an empty selection is the empty text", true, true, axf::SelectedText{std::string()}, ""},
      {"no system-wide element", false, true, axf::SelectedText{A}, std::nullopt},
      {"no focused element", true, true, std::nullopt, std::nullopt},
      {"no selection attribute", true, true, axf::SelectedText{AxError::AttributeUnsupported}, std::nullopt},
      {"no value", true, true, axf::SelectedText{AxError::NoValue}, std::nullopt},
      {"a value that is not a string", true, true, axf::SelectedText{OtherValue{}}, std::nullopt},
      {"not trusted", true, false, axf::SelectedText{A}, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    axf::set_system_wide_available(c.system_wide);
    axf::set_trusted(c.trusted);
    axf::set_focus(c.focus);
    EXPECT_EQ(app.on_main([] { return gm::read_selected_text_ax(); }), c.want);
    // This is checked on failure rows too, so every early return inside the read must release the
    // elements it obtained.
    EXPECT_EQ(axf::live_elements(), 0u);  // every element released
  }
}

TEST_F(GrammarRead, RunsOnTheMainThreadAndWaitsAtMostItsBound) {
  // The poster has the shape read_selection_on_main expects: it takes the task and returns whether
  // it could be queued.
  auto poster = [this](std::function<void()> task) { return app.handle().run_on_main_thread(std::move(task)); };
  const auto main_id = app.on_main([] { return std::this_thread::get_id(); });
  axf::set_focus(axf::SelectedText{A});
  EXPECT_EQ(gm::read_selection_on_main(poster), A);
  // reader_threads records the thread of each read, which shows the read happened on the main
  // thread and not on the caller's.
  ASSERT_EQ(axf::reader_threads().size(), 1u);
  EXPECT_EQ(axf::reader_threads()[0], main_id);

  // A main thread that does not answer within the bound reads as nothing;
  // the late answer is dropped.
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  // This parks the main thread on the future, so the read posted next cannot start until `release`
  // is set.
  ASSERT_TRUE(app.handle().run_on_main_thread([released] { released.wait(); }));
  EXPECT_EQ(gm::read_selection_on_main(poster, 20ms), std::nullopt);
  release.set_value();
  // flush lets the queued read run after the caller has already returned nothing.
  ASSERT_TRUE(app.host().flush());
  EXPECT_EQ(axf::reader_threads().size(), 2u);  // it did run, later

  // A task that cannot be posted, or is dropped unrun, reads as nothing.
  EXPECT_EQ(gm::read_selection_on_main([](std::function<void()>) -> qv::Result<void> { return qv::fail("gone"); }),
            std::nullopt);
  EXPECT_EQ(gm::read_selection_on_main([](std::function<void()> task) -> qv::Result<void> {
              auto dropped = std::move(task);
              return {};
            }),
            std::nullopt);
  // Neither failing poster ever ran the task, so the count stays at two.
  EXPECT_EQ(axf::reader_threads().size(), 2u);
}

// ---- the thread ----------------------------------------------------------------------

// A manual clock that also tells how many sleeps have begun and for how
// long, so a test can step the thread one wait at a time.
class SteppedClock final : public qv::Clock {
 public:
  // Time comes from the inner ManualClock; this class only adds a record of each sleep.
  time_point now() override { return inner_.now(); }
  // The duration is recorded and waiters are woken before the sleep is handed to the inner clock,
  // so the record always leads the actual wait.
  void sleep_for(duration d) override {
    {
      std::lock_guard lock(mu_);
      sleeps_.push_back(d);
    }
    cv_.notify_all();
    inner_.sleep_for(d);
  }
  // Waits until the `n`-th sleep has begun and the sleeper waits on the time.
  void wait_for_sleep(std::size_t n) {
    {
      std::unique_lock lock(mu_);
      cv_.wait(lock, [&] { return sleeps_.size() >= n; });
    }
    // The count alone can be reached in the gap between recording and inner_.sleep_for, so this
    // second wait holds until the sleeper is actually waiting on the clock.
    inner_.wait_for_sleepers(1);
  }
  void advance(duration d) { inner_.advance(d); }
  // The list is returned as a copy under the lock, because the sleeping thread may append to it
  // while the test reads.
  std::vector<duration> sleeps() {
    std::lock_guard lock(mu_);
    return sleeps_;
  }

 private:
  qv::ManualClock inner_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<duration> sleeps_;
};

TEST(GrammarThread, FirstWaitThenAPollEverySecondOnItsNamedThread) {
  // The thread never ends: its clock and what it reads outlive the test.
  auto* clock = new SteppedClock;
  struct Seen {
    std::mutex mu;
    int polls = 0;
    std::string thread_name;
  };
  auto* seen = new Seen;
  gm::Sources sources;
  sources.app_mode = [seen] {
    // pthread names are at most 16 bytes including the terminator; "grammar-monitor" is 15
    // characters and fits.
    char name[16] = {};
    pthread_getname_np(pthread_self(), name, sizeof name);
    std::lock_guard lock(seen->mu);
    ++seen->polls;
    seen->thread_name = name;
    // In "stt" the poller calls app_mode once per poll and reads nothing, so counting these calls
    // counts the polls.
    return std::string("stt");
  };
  sources.read_selection = [] { return std::optional<std::string>(); };
  sources.emit = [](const std::string&) {};
  ASSERT_TRUE(gm::spawn_grammar_monitor(std::move(sources), *clock));
  auto polls = [seen] {
    std::lock_guard lock(seen->mu);
    return seen->polls;
  };

  clock->wait_for_sleep(1);
  // The first sleep is the 2 s first wait.
  EXPECT_EQ(clock->sleeps().back(), 2s);
  clock->advance(2s);
  clock->wait_for_sleep(2);  // the period's sleep comes before the first poll
  EXPECT_EQ(clock->sleeps().back(), 1s);
  EXPECT_EQ(polls(), 0);
  // Each advance of 1 s wakes the thread for exactly one poll, and the next sleep beginning marks
  // that poll as finished.
  for (int n = 1; n <= 3; ++n) {
    clock->advance(1s);
    clock->wait_for_sleep(2 + n);
    EXPECT_EQ(polls(), n);
    EXPECT_EQ(clock->sleeps().back(), 1s);
  }
  std::lock_guard lock(seen->mu);
  EXPECT_EQ(seen->thread_name, "grammar-monitor");
}

// The application's monitor reads through the main thread and emits to
// every window; it ends with the application, at its first wake-up after
// it, and never keeps it alive meanwhile.
TEST(GrammarThread, TheApplicationsMonitorSendsASelectionAndEndsWithTheApplication) {
  // The settings are saved into a private home, so the monitor reads "ai_paste" without touching
  // the real user's configuration.
  qv::testing::PrivateHome home{"qv-grammar"};
  config::Settings s;
  s.app_mode = "ai_paste";
  ASSERT_TRUE(config::save_settings(s));
  axf::reset();
  // The padded selection comes out trimmed in the event payload, which shows trimming happens
  // before the emit.
  axf::set_focus(axf::SelectedText{"  " + A + "\n"});
  // Monitor threads left over from earlier tests are counted first, so the checks below compare
  // against this baseline.
  const std::size_t before = qv::testing::threads_named(gm::kThreadName);
  auto owned_clock = std::make_unique<SteppedClock>();
  SteppedClock& clock = *owned_clock;
  auto app = std::make_unique<qv::testing::TestApp>();
  app->record({std::string(gm::kRequestEvent)});
  gm::start_grammar_monitor(app->handle(), clock);

  clock.wait_for_sleep(1);
  clock.advance(2s);
  // Polls at 3, 4 and 5 s: seen, waiting, sent.
  for (std::size_t n = 2; n <= 4; ++n) {
    clock.wait_for_sleep(n);
    EXPECT_TRUE(app->events().empty());
    clock.advance(1s);
  }
  // The event is emitted by the third poll, at 5 s, after the advance that last iteration made.
  ASSERT_TRUE(app->wait_for_events(1));
  EXPECT_EQ(app->events()[0].name, gm::kRequestEvent);
  EXPECT_EQ(app->events()[0].payload, fw::Json(A));
  const auto main_id = app->on_main([] { return std::this_thread::get_id(); });
  for (auto id : axf::reader_threads()) EXPECT_EQ(id, main_id);
  // Three polls make three reads, all on the main thread.
  EXPECT_EQ(axf::reader_threads().size(), 3u);

  // Asleep, the monitor holds no handle: the application goes at once.
  clock.wait_for_sleep(5);
  EXPECT_EQ(qv::testing::threads_named(gm::kThreadName), before + 1);
  // The weak_ptr is taken so that, once the app is reset, expiry shows the sleeping monitor kept
  // no strong reference to the core.
  std::weak_ptr<fw::AppCore> core = app->handle().core();
  app.reset();
  EXPECT_TRUE(core.expired());
  // It wakes, reads nothing more and ends.
  clock.advance(1s);
  const bool ended = qv::testing::wait_threads_named(gm::kThreadName, before);
  EXPECT_TRUE(ended);
  if (!ended) (void)owned_clock.release();  // it may sleep on it still
  // When the thread wakes after the application has gone, it does no further read before it ends.
  EXPECT_EQ(axf::reader_threads().size(), 3u);
  axf::reset();
}

}  // namespace
