// The recording triggers: the shortcut handler in both modes, its filter on
// the `hotkey` setting, the shared toggle, the Fn-key callback, and an Fn
// edge meeting a main-thread trigger.

#include "platform/fake/audio_input_fake.hpp"
#include "platform/fake/event_tap_fake.hpp"
#include "platform/fake/keychain_fake.hpp"
#include "platform/hotkey_parse.hpp"
#include "src/auth.hpp"
#include "src/fn_key.hpp"
#include "src/hotkey.hpp"
#include "src/triggers.hpp"
#include "src/windows.hpp"
#include "tests/support/fixtures.hpp"
#include "tests/support/shell_app.hpp"

#include <gtest/gtest.h>

#include <future>

using qv::testing::ShellApp;
namespace tap = platform::cg_event::fake;
using fw::ShortcutState;

namespace {

// Before is the trigger path's state arranged ahead of a trigger; After is what outcome() reads
// from the recorded events and windows.
enum class Before { Idle, Recording, Transcribing };
enum class After { Nothing, Started, Stopped, PanelShown };

// The default hotkey is the one the tests fire by its parsed id.
ShellApp::Options mode(config::RecordingMode m, bool signed_in = true, std::string hotkey = "CmdOrCtrl+M") {
  config::Settings s;
  s.recording_mode = m;
  s.hotkey = std::move(hotkey);
  return ShellApp::Options{.settings = s, .signed_in = signed_in};
}

platform::hotkey::Shortcut shortcut(std::string_view text) {
  auto s = platform::hotkey::parse(text);
  // Throwing makes a mistyped shortcut fail the test instead of firing an unknown id.
  if (!s) throw std::runtime_error("bad shortcut");
  return *s;
}

// Some speech-free audio for a running recording, so that its stop has
// samples to encode.
void feed() {
  // A fatal assertion inside a void helper returns only from feed, not from the calling test.
  ASSERT_TRUE(platform::audio_input::fake::deliver({std::vector<float>(4800 * 2, 0.01f)}));
}

// Brings the trigger path into `before` (a real recording for Recording).
void arrange(ShellApp& shell, Before before) {
  // Recording is a real start on the main thread with audio fed in; Transcribing only sets the
  // flag, with no transcription behind it.
  if (before == Before::Recording) {
    shell.app().on_main([h = shell.handle()] { lib::start_step(h); });
    ASSERT_TRUE(hotkey::IS_RECORDING.load());
    feed();
  }
  if (before == Before::Transcribing) hotkey::IS_TRANSCRIBING.store(true);
}

// The checks run in priority order: a shown main panel wins over the events, so a signed-out press
// reports PanelShown even though transcription-error was emitted.
After outcome(ShellApp& shell, const std::vector<std::string>& events) {
  bool started = std::count(events.begin(), events.end(), "recording-started") > 0;
  bool stopped = std::count(events.begin(), events.end(), "recording-stopped") > 0;
  // Flushing first lets work posted to the main thread finish before the window is looked up.
  shell.host().flush();
  if (shell.host().window("main")) return After::PanelShown;
  if (started) return After::Started;
  if (stopped) return After::Stopped;
  return After::Nothing;
}

}  // namespace

TEST(ShortcutHandler, ActsByModeStateAndFlags) {
  using M = config::RecordingMode;
  struct Case {
    M mode;
    ShortcutState state;
    Before before;
    bool signed_in;
    After after;
    bool recording_after;
  };
  // Toggle acts only on Pressed, starting or stopping; PushToTalk starts on Pressed and stops on
  // Released; Transcribing blocks both modes; signed out, a press shows the panel and starts
  // nothing.
  const Case cases[] = {
      {M::Toggle, ShortcutState::Pressed, Before::Idle, true, After::Started, true},
      {M::Toggle, ShortcutState::Released, Before::Idle, true, After::Nothing, false},
      {M::Toggle, ShortcutState::Pressed, Before::Recording, true, After::Stopped, false},
      {M::Toggle, ShortcutState::Released, Before::Recording, true, After::Nothing, true},
      {M::Toggle, ShortcutState::Pressed, Before::Transcribing, true, After::Nothing, false},
      {M::Toggle, ShortcutState::Pressed, Before::Idle, false, After::PanelShown, false},
      {M::PushToTalk, ShortcutState::Pressed, Before::Idle, true, After::Started, true},
      {M::PushToTalk, ShortcutState::Released, Before::Idle, true, After::Nothing, false},
      {M::PushToTalk, ShortcutState::Released, Before::Recording, true, After::Stopped, false},
      {M::PushToTalk, ShortcutState::Pressed, Before::Recording, true, After::Nothing, true},
      {M::PushToTalk, ShortcutState::Pressed, Before::Transcribing, true, After::Nothing, false},
      {M::PushToTalk, ShortcutState::Released, Before::Transcribing, true, After::Nothing, false},
      {M::PushToTalk, ShortcutState::Pressed, Before::Idle, false, After::PanelShown, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << "mode " << int(c.mode) << " state " << int(c.state) << " before "
                                    << int(c.before) << " signed in " << c.signed_in);
    ShellApp shell(mode(c.mode, c.signed_in));
    arrange(shell, c.before);
    // Recording starts after arrange, so the start that arrange makes for Before::Recording is not
    // counted.
    shell.app().record({"recording-started", "recording-stopped", "transcription-error"});
    shell.host().fire_shortcut(shortcut("CmdOrCtrl+M").id(), c.state);
    shell.host().flush();
    auto names = shell.app().event_names();
    EXPECT_EQ(outcome(shell, names), c.after);
    EXPECT_EQ(hotkey::IS_RECORDING.load(), c.recording_after);
    // A signed-out trigger emits only transcription-error, with "Not logged in" as its payload.
    if (!c.signed_in) {
      EXPECT_EQ(names, std::vector<std::string>{"transcription-error"});
      EXPECT_EQ(shell.app().events()[0].payload, "Not logged in");
    }
  }
}

// The press fails the sign-in check, so the release finds no recording and emits no
// recording-stopped.
TEST(ShortcutHandler, ASignInFailureLeavesTheReleaseWithNothingToDo) {
  ShellApp shell(mode(config::RecordingMode::PushToTalk, false));
  shell.app().record({"recording-started", "recording-stopped", "transcription-error"});
  shell.host().fire_shortcut(shortcut("CmdOrCtrl+M").id(), ShortcutState::Pressed);
  shell.host().fire_shortcut(shortcut("CmdOrCtrl+M").id(), ShortcutState::Released);
  shell.host().flush();
  EXPECT_EQ(shell.app().event_names(), std::vector<std::string>{"transcription-error"});
  EXPECT_FALSE(hotkey::IS_RECORDING.load());
}

// The handler compares each shortcut with the hotkey setting as it is read at that moment; saving
// a new value does not register the new shortcut again.
TEST(ShortcutHandler, FollowsTheHotkeySettingAsItIsNow) {
  ShellApp shell(mode(config::RecordingMode::Toggle));
  const uint32_t registered = shortcut("CmdOrCtrl+M").id();
  ASSERT_EQ(shell.host().shortcuts().count(registered), 1u);
  shell.app().record({"recording-started"});

  // Changed to another shortcut: the registered one is ignored, the new one is not registered.
  config::Settings s = config::load_settings();
  s.hotkey = "Alt+Shift+K";
  ASSERT_TRUE(config::save_settings(s));
  shell.host().fire_shortcut(registered, ShortcutState::Pressed);
  shell.host().flush();
  EXPECT_TRUE(shell.app().event_names().empty());
  EXPECT_EQ(shell.host().shortcuts().count(shortcut("Alt+Shift+K").id()), 0u);

  // A setting that no longer parses filters nothing.
  s.hotkey = "Ctrl+Nope";
  ASSERT_TRUE(config::save_settings(s));
  shell.host().fire_shortcut(registered, ShortcutState::Pressed);
  shell.host().flush();
  EXPECT_EQ(shell.app().event_names(), std::vector<std::string>{"recording-started"});
}

// The same float-icon event starts and then stops a recording; feed between the two gives the stop
// samples to encode.
TEST(Toggle, TheFloatClickStartsAndStops) {
  ShellApp shell;
  shell.app().record({"recording-started", "recording-stopped"});
  ASSERT_TRUE(shell.handle().emit("float-icon-clicked"));
  shell.host().flush();
  EXPECT_TRUE(hotkey::IS_RECORDING.load());
  feed();
  ASSERT_TRUE(shell.handle().emit("float-icon-clicked"));
  shell.host().flush();
  EXPECT_FALSE(hotkey::IS_RECORDING.load());
  EXPECT_EQ(shell.app().event_names(), (std::vector<std::string>{"recording-started", "recording-stopped"}));
}

namespace {
constexpr platform::cg_event::EventFlags kFn = platform::cg_event::kFlagMaskSecondaryFn;
constexpr platform::cg_event::EventFlags kShift = platform::cg_event::kFlagMaskShift;
constexpr auto kFlags = platform::cg_event::kEventFlagsChanged;
}  // namespace

// Only the two Fn edges are swallowed: Fn with Shift held keeps the recording running because Fn
// has not changed, and the flags event with Shift alone is the Fn up edge that stops it.
TEST(FnKey, DropsBothEdgesAndPassesEverythingElse) {
  struct Step {
    platform::cg_event::EventType type;
    platform::cg_event::EventFlags flags;
    bool passed;
    bool recording_after;
  };
  // Shift alone, Fn down, Shift while Fn is held, Fn up while Shift is held,
  // Shift up; a key event and the two notices.
  const Step steps[] = {
      {kFlags, kShift, true, false},       {kFlags, kFn, false, true},   {kFlags, kFn | kShift, true, true},
      {kFlags, kShift, false, false},      {kFlags, 0, true, false},     {10, kFn, true, false},
      {platform::cg_event::kEventTapDisabledByUserInput, 0, true, false},
  };
  ShellApp shell;
  ASSERT_TRUE(tap::wait_for_tap_loop());
  for (const auto& s : steps) {
    // inject returns whether the tap passed the event on.
    EXPECT_EQ(tap::inject(s.type, s.flags), s.passed) << s.type << " " << s.flags;
    EXPECT_EQ(hotkey::IS_RECORDING.load(), s.recording_after) << s.type << " " << s.flags;
  }
}

TEST(FnKey, RunsOnItsOwnNamedThread) {
  ShellApp shell;
  ASSERT_TRUE(tap::wait_for_tap_loop());
  std::promise<std::string> name;
  auto got = name.get_future();
  // The listener runs on the thread that emits recording-started, so the name it reads is that
  // thread's name.
  shell.handle().listen("recording-started", [&](const fw::Event&) {
    char buf[32] = {};
    pthread_getname_np(pthread_self(), buf, sizeof buf);
    name.set_value(buf);
  });
  ASSERT_EQ(tap::inject(kFlags, kFn), false);
  EXPECT_EQ(got.get(), "fn-key-tap");
  // The up edge stops the recording this test started.
  EXPECT_EQ(tap::inject(kFlags, 0), false);
}

// A recording started by the shortcut is not started again by Fn down, but the Fn up edge still
// stops it.
TEST(FnKey, DownDuringAShortcutRecordingDoesNothingAndUpStopsIt) {
  ShellApp shell;
  ASSERT_TRUE(tap::wait_for_tap_loop());
  shell.app().record({"recording-started", "recording-stopped"});
  shell.host().fire_shortcut(shortcut("CmdOrCtrl+M").id(), ShortcutState::Pressed);
  shell.host().flush();
  ASSERT_TRUE(hotkey::IS_RECORDING.load());
  feed();
  EXPECT_EQ(tap::inject(kFlags, kFn), false);
  EXPECT_EQ(shell.app().event_names(), std::vector<std::string>{"recording-started"});
  EXPECT_EQ(tap::inject(kFlags, 0), false);
  EXPECT_FALSE(hotkey::IS_RECORDING.load());
  EXPECT_EQ(shell.app().event_names(), (std::vector<std::string>{"recording-started", "recording-stopped"}));
}

TEST(FnKey, TheTimeoutNoticeReenablesTheTapAndKeepsTheKeyState) {
  ShellApp shell;
  ASSERT_TRUE(tap::wait_for_tap_loop());
  ASSERT_EQ(tap::inject(kFlags, kFn), false);
  int enables = tap::tap_enable_calls();
  // The timeout notice is passed on, and the tap is enabled exactly once more.
  EXPECT_EQ(tap::inject(platform::cg_event::kEventTapDisabledByTimeout, 0), true);
  EXPECT_EQ(tap::tap_enable_calls(), enables + 1);
  EXPECT_TRUE(tap::tap_enabled());
  // FN_IS_DOWN survives the notice, so the next up edge is still seen as an edge and nothing is
  // left recording.
  EXPECT_TRUE(fn_key::FN_IS_DOWN.load());
  EXPECT_EQ(tap::inject(kFlags, 0), false);
  EXPECT_FALSE(hotkey::IS_RECORDING.load());
}

// The Fn down edge is inside its sign-in check when the tray's record item
// is picked on the main thread. Whatever the order, one recording runs and
// is stopped once, and the flags are clear afterwards.
TEST(FnKey, AnEdgeMeetingATrayClickMakesOneRecording) {
  ShellApp shell;
  ASSERT_TRUE(tap::wait_for_tap_loop());
  shell.app().record({"recording-started", "recording-stopped", "transcription-error"});
  std::atomic<bool> once{false};
  auto& host = shell.host();
  platform::keychain::fake::on_call(platform::keychain::fake::Op::Get, [&] {
    // Only the first keychain read does the click; later reads, such as those from the click
    // itself, return at once.
    if (once.exchange(true)) return;
    // The main-thread trigger gets its chance while this one is mid-way.
    auto done = std::make_shared<std::promise<void>>();
    auto f = done->get_future();
    host.click_menu_item("record");
    host.post([done] { done->set_value(); });
    // The wait is bounded, so the tap thread goes on after 200 ms even if the posted task has not
    // run.
    f.wait_for(std::chrono::milliseconds(200));
  });
  ASSERT_EQ(tap::inject(kFlags, kFn), false);
  shell.host().flush();
  // Clearing the hook keeps it from firing in the triggers below.
  platform::keychain::fake::on_call(platform::keychain::fake::Op::Get, nullptr);
  auto names = shell.app().event_names();
  EXPECT_EQ(std::count(names.begin(), names.end(), "recording-started"), 1) << testing::PrintToString(names);
  EXPECT_FALSE(hotkey::IS_RECORDING.load());
  EXPECT_FALSE(platform::audio_input::fake::playing());
  // The up edge finds nothing to stop; the next trigger starts afresh.
  EXPECT_EQ(tap::inject(kFlags, 0), false);
  shell.host().click_menu_item("record");
  shell.host().flush();
  EXPECT_TRUE(hotkey::IS_RECORDING.load());
  EXPECT_TRUE(platform::audio_input::fake::playing());
  feed();
  shell.host().click_menu_item("record");
  shell.host().flush();
  EXPECT_FALSE(platform::audio_input::fake::playing());
}

// The tap's loop ends with the application, and the stored handle does not
// keep the application alive.
TEST(FnKey, TheTapsThreadEndsWithTheApplication) {
  // Both resets and the thread count taken first make the count comparisons independent of earlier
  // tests.
  tap::reset_tap();
  fn_key::reset_for_tests();
  const std::size_t before = qv::testing::threads_named("fn-key-tap");
  // A weak_ptr observes the core without keeping it alive, so expired() shows whether the
  // listener's stored handle let it go.
  std::weak_ptr<fw::AppCore> core;
  {
    qv::testing::TestApp app;
    core = app.handle().core();
    app.on_main([h = app.handle()] { fn_key::start_fn_key_listener(h); });
    ASSERT_TRUE(tap::wait_for_tap_loop());
    EXPECT_EQ(qv::testing::threads_named("fn-key-tap"), before + 1);
  }
  EXPECT_TRUE(core.expired());
  EXPECT_TRUE(qv::testing::wait_threads_named("fn-key-tap", before));
  // No loop is left to take an event.
  EXPECT_EQ(tap::inject(kFlags, kFn, std::chrono::milliseconds(100)), std::nullopt);
  EXPECT_FALSE(fn_key::FN_IS_DOWN.load());
  fn_key::reset_for_tests();
}

TEST(FnKey, WithoutAHandleTheDownEdgeStartsNothing) {
  platform::cg_event::fake::reset_tap();
  fn_key::reset_for_tests();
  hotkey::IS_RECORDING.store(false);
  // Dragging is checked to be false so that it cannot be why nothing starts.
  EXPECT_FALSE(lib::IS_DRAGGING.load());
  // Called directly with nullptr as its last argument, the callback still swallows the edge and
  // records Fn as down.
  auto passed = fn_key::fn_key_callback({}, kFlags, platform::cg_event::Event{.flags = kFn}, nullptr);
  EXPECT_FALSE(passed);
  EXPECT_TRUE(fn_key::FN_IS_DOWN.load());
  EXPECT_FALSE(hotkey::IS_RECORDING.load());
  fn_key::reset_for_tests();
}
