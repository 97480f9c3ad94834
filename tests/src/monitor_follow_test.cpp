// Space and monitor following, with the poller's clock stepped by the test:
// two monitors of scales 1 and 2 side by side and one above, the pointer
// moving between them, a drag under way, the setting off, windows that are
// hidden or already on the active Space, and a monitor that goes away.

#include "platform/fake/event_tap_fake.hpp"
#include "src/monitor_follow.hpp"
#include "src/windows.hpp"
#include "tests/support/shell_app.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

using qv::testing::ShellApp;
namespace tap = platform::cg_event::fake;

namespace {

const fw::Monitor kLeft{std::string("L"), {0, 0}, {1920, 1080}, 1.0};
const fw::Monitor kRight{std::string("R"), {3840, 0}, {3840, 2160}, 2.0};  // logical (1920, 0) 1920 x 1080
const fw::Monitor kAbove{std::string("A"), {0, -1440}, {2560, 1440}, 1.0};

struct Follow {
  ShellApp shell;
  explicit Follow(ShellApp::Options o) : shell(std::move(o)) {}
  // One poll: the thread is asleep, the time moves on, the thread is asleep again.
  void poll(std::chrono::milliseconds step = monitor_follow::kPeriod) {
    auto& clock = shell.clock();
    clock.wait_for_sleepers(1);
    std::size_t begun = clock.sleeps_begun();
    clock.advance(step);
    clock.wait_for_sleeps(begun + 1);
    shell.host().flush();
  }
  fw::PhysicalPosition at(std::string_view label) { return shell.host().window(label)->position; }
};

ShellApp::Options monitors(std::vector<fw::Monitor> list, bool follow = true) {
  ShellApp::Options o;
  config::Settings s;
  s.auto_follow_monitor = follow;
  s.float_edge = "right";
  s.float_position = 0.5;
  o.settings = s;
  o.monitors = std::move(list);
  return o;
}

}  // namespace

TEST(MonitorFollow, TheRulesInLogicalPoints) {
  const fw::Monitor second{std::nullopt, {3024, 0}, {3840, 2160}, 2.0};
  auto move = monitor_follow::placement_on(second, "right", 0.5);
  EXPECT_EQ(move.float_position, (fw::LogicalPosition{3360, 508}));
  EXPECT_EQ(move.island_position, (fw::LogicalPosition{2372, 5}));
  const fw::Monitor left{std::nullopt, {-3840, 0}, {3840, 2160}, 2.0};
  EXPECT_TRUE(monitor_follow::monitor_under({left}, -100, 400));
  EXPECT_FALSE(monitor_follow::monitor_under({left}, 0, 400));
  EXPECT_EQ(monitor_follow::placement_on(left, "top", 2.0).float_position, (fw::LogicalPosition{-1920 + 1856, 8}));
  EXPECT_EQ(monitor_follow::placement_on(left, "bottom", -1).float_position, (fw::LogicalPosition{-1920, 1080 - 72}));
  EXPECT_EQ(monitor_follow::placement_on(left, "left", 0.25).float_position, (fw::LogicalPosition{-1912, 254}));
}

TEST(MonitorFollow, ThePanelsFollowThePointerFromMonitorToMonitor) {
  Follow f(monitors({kLeft, kRight, kAbove}));
  auto start = f.at("float");  // placed by the set-up routine on the left monitor
  f.poll(monitor_follow::kFirstWait);
  tap::set_pointer(platform::cg_event::Point{100, 100});  // where the float already is
  f.poll();
  EXPECT_EQ(f.at("float"), start);

  tap::set_pointer(platform::cg_event::Point{2500, 300});  // onto the scale-2 monitor
  f.poll();
  // float: (1920 + 1920 - 72, (1080 - 64) * 0.5) logical, island (1920 + 860, 5), both at scale 2
  EXPECT_EQ(f.at("float"), (fw::PhysicalPosition{2 * 3768, 2 * 508}));
  EXPECT_EQ(f.at("island"), (fw::PhysicalPosition{2 * 2780, 10}));

  tap::set_pointer(platform::cg_event::Point{500, -700});  // the monitor above
  f.poll();
  EXPECT_EQ(f.at("float"), (fw::PhysicalPosition{2560 - 72, -1440 + 688}));
  EXPECT_EQ(f.at("island"), (fw::PhysicalPosition{1180, -1435}));

  // In a gap (right of the upper monitor, above the right one): nothing moves.
  tap::set_pointer(platform::cg_event::Point{3000, -10});
  f.poll();
  EXPECT_EQ(f.at("float"), (fw::PhysicalPosition{2560 - 72, -1440 + 688}));
}

TEST(MonitorFollow, ADragOrTheSettingOffLeavesThemWhereTheyAre) {
  Follow f(monitors({kLeft, kRight}, /*follow=*/false));
  auto start = f.at("float");
  f.poll(monitor_follow::kFirstWait);
  tap::set_pointer(platform::cg_event::Point{2500, 300});
  f.poll();
  EXPECT_EQ(f.at("float"), start);

  config::Settings s = config::load_settings();
  s.auto_follow_monitor = true;
  ASSERT_TRUE(config::save_settings(s));
  lib::IS_DRAGGING.store(true);
  f.poll();
  EXPECT_EQ(f.at("float"), start);
  lib::IS_DRAGGING.store(false);  // drag_end: at the next poll the float goes to the pointer's monitor
  f.poll();
  EXPECT_EQ(f.at("float"), (fw::PhysicalPosition{2 * 3768, 2 * 508}));
}

TEST(MonitorFollow, AMonitorThatGoesAwayMakesTheNextOneAChange) {
  Follow f(monitors({kLeft, kRight}));
  f.poll(monitor_follow::kFirstWait);
  tap::set_pointer(platform::cg_event::Point{2500, 300});
  f.poll();
  ASSERT_EQ(f.at("float"), (fw::PhysicalPosition{2 * 3768, 2 * 508}));
  // The right monitor is unplugged; the pointer is on the left one.
  f.shell.host().set_monitors({kLeft});
  tap::set_pointer(platform::cg_event::Point{300, 300});
  f.poll();
  EXPECT_EQ(f.at("float"), (fw::PhysicalPosition{1920 - 72, 508}));
  // No pointer event at all: the poll is skipped.
  tap::set_pointer(std::nullopt);
  f.poll();
  EXPECT_EQ(f.at("float"), (fw::PhysicalPosition{1920 - 72, 508}));
}

TEST(MonitorFollow, VisibleWindowsOffTheActiveSpaceAreBroughtOver) {
  Follow f(monitors({kLeft}, false));
  auto& host = f.shell.host();
  f.shell.app().on_main([h = f.shell.handle()] { lib::show_main_panel(h); });
  host.set_active_space(2);
  f.poll(monitor_follow::kFirstWait);
  f.poll();
  // The panels join all Spaces: only the main panel had to be brought over.
  auto main = host.window("main");
  EXPECT_EQ(main->space, 2);
  EXPECT_EQ(main->native.collection_behavior, 265u);
  EXPECT_EQ(main->front_orders, 1);
  EXPECT_EQ(host.window("float")->front_orders, 1);  // only the set-up routine's
  EXPECT_EQ(host.window("island")->front_orders, 0);
  // Hidden or already there: left alone.
  f.shell.app().on_main([h = f.shell.handle()] { (void)h.get_window("main")->hide(); });
  host.set_active_space(3);
  f.poll();
  EXPECT_EQ(host.window("main")->space, 2);
  EXPECT_EQ(host.window("main")->front_orders, 1);
}

TEST(MonitorFollow, TheThreadHasItsName) {
  Follow f(monitors({kLeft}));
  f.shell.clock().wait_for_sleepers(1);
  bool found = false;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/task")) {
    std::ifstream comm(entry.path() / "comm");
    std::string name;
    std::getline(comm, name);
    found = found || name == "monitor-follow";
  }
  EXPECT_TRUE(found);
}
