// The set-up routine on the assembled application: what each step leaves
// behind, each failure's one line and the start-up going on, and the
// float's placement rule.

#include "platform/fake/accessibility_fake.hpp"
#include "platform/fake/auto_launch_fake.hpp"
#include "platform/fake/event_tap_fake.hpp"
#include "platform/hotkey_parse.hpp"
#include "src/auth.hpp"
#include "src/product.hpp"
#include "src/windows.hpp"
#include "tests/support/shell_app.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <thread>

using qv::testing::ShellApp;
namespace tap = platform::cg_event::fake;

namespace {

std::string exe_path() { return std::filesystem::read_symlink("/proc/self/exe").string(); }

bool eventually(const std::function<bool()>& pred) {
  for (int i = 0; i < 2000; ++i) {
    if (pred()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return pred();
}

}  // namespace

TEST(Setup, EveryStepLeavesItsMark) {
  config::Settings s;
  s.launch_at_login = true;
  s.hotkey = "Alt+Shift+D";
  s.float_edge = "right";
  s.float_position = 0.5;
  s.auto_paste = false;
  ShellApp shell(ShellApp::Options{.settings = s, .signed_in = true});
  auto& host = shell.host();

  // 1. an accessory application
  EXPECT_EQ(host.activation_policy(), 1);
  // 2. the shortcut of the setting, registered once
  auto wanted = platform::hotkey::parse("Alt+Shift+D");
  ASSERT_TRUE(wanted);
  auto shortcuts = host.shortcuts();
  ASSERT_EQ(shortcuts.size(), 1u);
  EXPECT_EQ(shortcuts.begin()->first, wanted->id());
  // 3. the Fn-key tap: session stream, ahead of the others, active, flags-changed only
  ASSERT_TRUE(tap::wait_for_tap_loop());
  auto made = tap::tap_created();
  ASSERT_TRUE(made);
  EXPECT_EQ(made->location, platform::cg_event::TapLocation::Session);
  EXPECT_EQ(made->placement, platform::cg_event::TapPlacement::HeadInsert);
  EXPECT_EQ(made->options, platform::cg_event::TapOptions::Default);
  EXPECT_EQ(made->events_of_interest, 0x1000u);
  EXPECT_FALSE(made->user_info);
  EXPECT_TRUE(tap::tap_enabled());
  // 5. launch at login for this executable under the application's name
  EXPECT_EQ(platform::auto_launch::fake::installed(), (std::map<std::string, std::string>{{"Quorvelin", exe_path()}}));
  // 6. the float on the right edge of the scale-2 monitor, a panel, in front
  auto fl = host.window("float");
  ASSERT_TRUE(fl);
  EXPECT_EQ(fl->position, (fw::PhysicalPosition{2880 - 144, 836}));
  EXPECT_EQ(fl->logical_size, (fw::LogicalSize{64, 64}));  // its size is left alone
  fw::NativeWindowState panel{true, 0x80, true, true, false, false, 265, 2000};
  EXPECT_EQ(fl->native, panel);
  EXPECT_EQ(fl->front_orders, 1);
  // 7. the island a panel too, neither shown nor ordered front
  auto island = host.window("island");
  ASSERT_TRUE(island);
  EXPECT_EQ(island->native, panel);
  EXPECT_FALSE(island->visible);
  EXPECT_EQ(island->front_orders, 0);
  // 8. the poller waits out its first 1.5 s on the manual clock
  shell.clock().wait_for_sleepers(1);
  // 9. the grammar monitor waits out its first 2 s on a clock of its own
  shell.grammar_clock().wait_for_sleepers(1);
  // 11-13. the menu on the tray, with the setting's auto-paste state
  auto ap = shell.tray_item("auto_paste");
  ASSERT_TRUE(ap);
  EXPECT_EQ(ap->text, "Auto-paste: Off");
  EXPECT_FALSE(ap->checked);
  // 15, 16. signed in: the record item is ready and no page was opened
  auto record = shell.tray_item("record");
  ASSERT_TRUE(record);
  EXPECT_EQ(record->text, "Start Recording");
  EXPECT_TRUE(record->enabled);
  EXPECT_TRUE(shell.opened().empty());
  // 10. the right click opens the web site
  ASSERT_TRUE(shell.handle().emit("float-icon-right-clicked"));
  ASSERT_TRUE(shell.wait_opened(1));
  EXPECT_EQ(shell.opened()[0], "1:" + product::website_url());
}

TEST(Setup, SignedOutTheRecordItemWaitsForTheSignIn) {
  ShellApp shell(ShellApp::Options{.signed_in = false});
  ASSERT_TRUE(shell.wait_opened(1));
  EXPECT_EQ(shell.opened(), std::vector<std::string>{"1:" + product::sign_in_url()});
  auto record = shell.tray_item("record");
  ASSERT_TRUE(record);
  EXPECT_EQ(record->text, "Login Required");
  EXPECT_FALSE(record->enabled);

  // Picking it while disabled is refused by the menu itself; after a token
  // arrives it is "Start Recording" and enabled again.
  ASSERT_TRUE(shell.handle().emit("auth-token-received", "t"));
  record = shell.tray_item("record");
  EXPECT_EQ(record->text, "Start Recording");
  EXPECT_TRUE(record->enabled);
  EXPECT_EQ(shell.opened().size(), 1u);
}

TEST(Setup, LaunchAtLoginOffRemovesNothing) {
  platform::auto_launch::fake::reset();
  config::Settings s;
  s.launch_at_login = false;
  ShellApp::Options o{.settings = s};
  o.before_setup = [] {
    auto l = platform::auto_launch::build("Quorvelin", "/old/quorvelin", platform::auto_launch::Mode::LaunchAgent);
    ASSERT_TRUE(l);
    ASSERT_TRUE(platform::auto_launch::enable(*l));
  };
  ShellApp shell(o);
  EXPECT_EQ(platform::auto_launch::fake::installed().count("Quorvelin"), 1u);
  EXPECT_EQ(platform::auto_launch::fake::enable_calls(), 1);  // only the test's own
}

// Each failure: its one line on standard error, and start-up going on to the
// tray menu and the sign-in listener.
struct FailureCase {
  const char* name;
  std::function<void(ShellApp::Options&)> arrange;
  std::string line;  // empty: no line at all
  std::function<bool()> wait = [] { return true; };
};

void PrintTo(const FailureCase& c, std::ostream* os) { *os << c.name; }

class SetupFailure : public testing::TestWithParam<FailureCase> {};

TEST_P(SetupFailure, IsOneLineAndStartUpGoesOn) {
  const auto& c = GetParam();
  ShellApp::Options o;
  c.arrange(o);
  testing::internal::CaptureStderr();
  std::string err;
  {
    ShellApp shell(o);
    ASSERT_TRUE(eventually(c.wait));
    auto record = shell.tray_item("record");
    ASSERT_TRUE(record) << "no tray menu";
    ASSERT_TRUE(shell.handle().emit("auth-token-received", "t"));
    EXPECT_EQ(shell.tray_item("record")->text, "Start Recording");
    err = testing::internal::GetCapturedStderr();
  }
  if (c.line.empty()) {
    EXPECT_EQ(err.find("Failed"), std::string::npos) << err;
  } else {
    EXPECT_NE(err.find(c.line + "\n"), std::string::npos) << err;
  }
}

config::Settings with(std::function<void(config::Settings&)> change) {
  config::Settings s;
  change(s);
  return s;
}

INSTANTIATE_TEST_SUITE_P(
    Table, SetupFailure,
    testing::Values(
        FailureCase{"UnparsableHotkey",
                    [](auto& o) { o.settings = with([](auto& s) { s.hotkey = "Ctrl+Nope"; }); },
                    "Failed to register global hotkey: " + platform::hotkey::parse("Ctrl+Nope").error().message()},
        FailureCase{"HelperNotBuilt",
                    [](auto& o) {
                      o.settings = with([](auto& s) { s.launch_at_login = true; });
                      o.before_setup = [] { platform::auto_launch::fake::set_failures({.build = true}); };
                    },
                    "Failed to build auto-launcher: the launch agent helper could not be made"},
        FailureCase{"EnableFails",
                    [](auto& o) {
                      o.settings = with([](auto& s) { s.launch_at_login = true; });
                      o.before_setup = [] { platform::auto_launch::fake::set_failures({.enable = true}); };
                    },
                    "Auto-launch enable failed: the launch agent could not be installed"},
        FailureCase{"TapRefused", [](auto& o) { o.before_setup = [] { tap::set_tap_refused(true); }; },
                    "Failed to create CGEventTap for fn key. Accessibility permission may be required.",
                    [] { return platform::accessibility::fake::checks().size() >= 1; }},
        FailureCase{"NoFloatWindow",
                    [](auto& o) {
                      o.context = [](fw::Context& c) { std::erase_if(c.windows, [](auto& w) { return w.label == "float"; }); };
                    },
                    ""},
        FailureCase{"NoIslandWindow",
                    [](auto& o) {
                      o.context = [](fw::Context& c) { std::erase_if(c.windows, [](auto& w) { return w.label == "island"; }); };
                    },
                    ""},
        FailureCase{"FloatOnNoMonitor", [](auto& o) { o.monitors = {}; }, ""},
        FailureCase{"NoSettingsFile", [](auto& o) { o.settings = std::nullopt; }, ""}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(Setup, TheRefusedTapAsksForAccessibilityWithThePrompt) {
  platform::accessibility::fake::reset();
  ShellApp::Options o;
  o.before_setup = [] {
    tap::set_tap_refused(true);
    platform::accessibility::fake::set_trusted(false);
  };
  o.settings = with([](auto& s) { s.auto_paste = true; });
  ShellApp shell(o);
  ASSERT_TRUE(eventually([] { return platform::accessibility::fake::prompts_shown() == 1; }));
  // The other triggers are there: the shortcut is registered, the float listens.
  EXPECT_EQ(shell.host().shortcuts().size(), 1u);
}

TEST(Setup, WithoutATrayTheMenuIsBuiltButShownNowhere) {
  ShellApp::Options o;
  o.context = [](fw::Context& c) { c.tray.reset(); };
  ShellApp shell(o);
  EXPECT_FALSE(shell.host().tray("main-tray"));
  EXPECT_FALSE(shell.handle().menu_item("record").get());
}

TEST(Setup, WithoutAMonitorTheFloatIsStillAPanelInFront) {
  ShellApp::Options o;
  o.monitors = {};
  ShellApp shell(o);
  auto fl = shell.host().window("float");
  ASSERT_TRUE(fl);
  EXPECT_EQ(fl->position, (fw::PhysicalPosition{0, 0}));
  EXPECT_TRUE(fl->native.is_panel);
  EXPECT_EQ(fl->front_orders, 1);
}

struct PlacementCase {
  fw::Monitor monitor;
  std::string edge;
  double position;
  fw::PhysicalPosition expected;
};

TEST(Placement, FollowsTheEdgeRuleInPhysicalPixels) {
  const fw::Monitor retina{std::nullopt, {0, 0}, {2880, 1800}, 2.0};
  const fw::Monitor half{std::nullopt, {100, 50}, {1920, 1200}, 1.5};  // size 96, margin 12
  const fw::Monitor plain{std::nullopt, {-1920, 0}, {1920, 1080}, 1.0};
  const PlacementCase cases[] = {
      {retina, "right", 0.5, {2736, 836}},
      {retina, "left", 0.5, {16, 836}},
      {retina, "top", 0.5, {1376, 16}},
      {retina, "bottom", 0.5, {1376, 1800 - 144}},
      {retina, "Top", 0.5, {2736, 836}},      // compared exactly: any other value is the right edge
      {retina, "sideways", 0.0, {2736, 0}},
      {retina, "top", 1.7, {2880 - 128, 16}},  // clamped to 1
      {retina, "top", -0.5, {0, 16}},          // clamped to 0
      {half, "right", 0.5, {100 + 1920 - 108, 50 + 552}},
      {half, "bottom", 0.25, {100 + 456, 50 + 1200 - 108}},
      {half, "left", 1.0, {112, 50 + 1104}},
      {plain, "top", 0.3, {-1920 + 556, 8}},  // trunc(0.3 * 1856) = 556
  };
  for (const auto& c : cases) {
    EXPECT_EQ(lib::float_placement(c.monitor, c.edge, c.position), c.expected)
        << c.edge << " " << c.position << " at scale " << c.monitor.scale_factor;
  }
}
