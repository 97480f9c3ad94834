// Monitor following on a HiDPI desktop scaled the GNOME way: two 1024x768
// monitors side by side, an XSETTINGS manager at scale 2 and no GDK_SCALE,
// so GDK's monitors are 512x384 points each. The assembled application on
// the gtk host with the Linux backends; the follower's clock is stepped and
// the pointer is moved as a user would move it.

#include "src/config.hpp"
#include "src/monitor_follow.hpp"
#include "tests/support/desktop_session.hpp"
#include "tests/support/desktop_shell.hpp"
#include "tests/support/fixtures.hpp"

#include <gtest/gtest.h>

#include "framework/hosts/gtk/gtk_host.hpp"

#include <chrono>
#include <string>

namespace {

using namespace std::chrono_literals;
using qv::testing::DesktopSession;
using qv::testing::DesktopShell;
using qv::testing::wait_for;

DesktopSession& desktop() { return DesktopSession::shared(DesktopSession::Options{.monitors = 2, .desktop_scale = 2}); }

TEST(FollowDesktop, TheFloatAndTheIslandFollowThePointerToTheMonitorItIsOnInPoints) {
  if (!desktop().error().empty()) GTEST_SKIP() << desktop().error();
  qv::testing::EnvVar no_gdk_scale("GDK_SCALE", std::nullopt);
  config::Settings settings;
  settings.auto_follow_monitor = true;
  settings.float_edge = "right";
  settings.float_position = 0.5;
  DesktopShell shell({.settings = settings});
  ASSERT_EQ(shell.failure(), "");
  ASSERT_TRUE(shell.page_ready("float"));

  // The desktop as GDK has it: both monitors at scale 2.
  auto monitors = shell.on_main([&] { return shell.host().available_monitors(); });
  ASSERT_EQ(monitors.size(), 2u);
  for (const auto& m : monitors) EXPECT_EQ(m.scale_factor, 2);
  EXPECT_EQ(monitors[1].position, (fw::PhysicalPosition{1024, 0}));

  auto position = [&](const char* label) {
    return shell.on_main([&] { return shell.host().outer_position(label).value_or(fw::PhysicalPosition{-1, -1}); });
  };
  auto& clock = shell.follow_clock();
  clock.wait_for_sleeps(1);
  std::size_t sleeps = clock.sleeps_begun();
  // A step is done once the follower sleeps again; a task on the main
  // thread after it runs after any move the step posted.
  auto step = [&](std::chrono::milliseconds d) {
    clock.advance(d);
    clock.wait_for_sleeps(++sleeps);
    shell.on_main([] {});
  };
  auto poll_with_pointer_at = [&](int x, int y) {
    ASSERT_EQ(qv::testing::run_tool("xdotool", {"mousemove", std::to_string(x), std::to_string(y)}).status, 0);
    step(monitor_follow::kPeriod);
  };
  step(monitor_follow::kFirstWait);  // the float's monitor is remembered
  const fw::PhysicalPosition placed = position("float");

  struct Step {
    const char* what;
    int x, y;  // the pointer, in the server's pixels
    fw::PhysicalPosition float_at, island_at;
  };
  const Step steps[] = {
      // 350 points across: the first monitor, where the float is already.
      {"on the first monitor", 700, 300, placed, position("island")},
      // The right edge of the second, half-way down: (512 + 512 - 72, (384 - 64) / 2)
      // points; the island at its top centre: (512 + (512 - 200) / 2, 5).
      {"on the second monitor", 1500, 300, {1904, 320}, {1336, 10}},
      {"back on the first", 300, 300, {880, 320}, {312, 10}},
  };
  for (const auto& s : steps) {
    SCOPED_TRACE(s.what);
    poll_with_pointer_at(s.x, s.y);
    EXPECT_TRUE(wait_for([&] { return position("float") == s.float_at; }, 10s))
        << position("float").x << "," << position("float").y;
    EXPECT_TRUE(wait_for([&] { return position("island") == s.island_at; }, 10s))
        << position("island").x << "," << position("island").y;
  }
}

}  // namespace
