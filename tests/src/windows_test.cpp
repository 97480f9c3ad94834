// Windows and panels: the main panel made on first use, the panel
// conversion and ordering by title, the island's centring, and the window
// commands as a page calls them (arguments, arithmetic, the drag flag).

#include "src/windows.hpp"
#include "tests/support/shell_app.hpp"

#include <gtest/gtest.h>

#include <thread>

using qv::testing::ShellApp;

namespace {

// Positions and sizes are in physical pixels at scale 2, so monitor A is 1440 logical pixels wide
// and B, at physical x 3024, starts at logical x 1512.
const fw::Monitor kRetina{std::string("A"), {0, 0}, {2880, 1864}, 2.0};
const fw::Monitor kRight{std::string("B"), {3024, 0}, {3840, 2160}, 2.0};

ShellApp::Options two_monitors() {
  ShellApp::Options o;
  o.monitors = {kRetina, kRight};
  return o;
}

// Calls go through the page invocation path as the float page and return its JSON answer.
fw::Json call(ShellApp& shell, const std::string& cmd, fw::Json args = fw::Json::object()) {
  return shell.app().page_invoke("float", cmd, std::move(args));
}

}  // namespace

TEST(MainPanel, IsMadeOnFirstUseAndRefocusedAfter) {
  ShellApp shell;
  EXPECT_FALSE(shell.host().window("main"));
  shell.app().on_main([h = shell.handle()] { lib::show_main_panel(h); });
  // The main panel does not exist until the first call creates it.
  auto main = shell.host().window("main");
  ASSERT_TRUE(main);
  EXPECT_EQ(main->config.title, "Quorvelin");
  EXPECT_EQ(main->config.url, "index.html");
  EXPECT_EQ(main->logical_size, (fw::LogicalSize{320, 480}));
  EXPECT_TRUE(main->visible);
  EXPECT_TRUE(main->focused);

  shell.app().on_main([h = shell.handle()] {
    (void)h.get_window("main")->hide();
    lib::show_main_panel(h);
  });
  main = shell.host().window("main");
  EXPECT_TRUE(main->visible);
  EXPECT_TRUE(main->focused);
  // Three windows means float, island and a single main panel.
  EXPECT_EQ(shell.host().stacking_order().size(), 3u);  // still one main panel

  // Closed by the user: the next call makes a new one. From another thread
  // the call is carried to the main thread.
  shell.app().on_main([h = shell.handle()] { (void)h.get_window("main")->close(); });
  // Called from another thread, the show is posted, so it happens only after flush.
  std::thread([h = shell.handle()] { lib::show_main_panel(h); }).join();
  shell.host().flush();
  ASSERT_TRUE(shell.host().window("main"));
  EXPECT_TRUE(shell.host().window("main")->focused);
}

// Ordering by "Quorvelin" reaches the float window rather than the main panel, so the float comes
// first among windows with that title; unknown titles change nothing.
TEST(Panels, ConversionAndOrderingTakeTheFirstWindowOfTheTitle) {
  ShellApp shell;
  shell.app().on_main([h = shell.handle()] { lib::show_main_panel(h); });
  auto main_before = shell.host().window("main")->native;
  auto float_orders = shell.host().window("float")->front_orders;
  shell.app().on_main([h = shell.handle()] {
    lib::order_window_front(h, "Quorvelin");
    lib::apply_nspanel_swizzle(h, "No Such Window");
    lib::order_window_front(h, "No Such Window");
  });
  EXPECT_EQ(shell.host().window("float")->front_orders, float_orders + 1);
  EXPECT_EQ(shell.host().window("main")->front_orders, 0);
  EXPECT_EQ(shell.host().window("main")->native, main_before);
  EXPECT_EQ(shell.host().stacking_order().front(), "float");

  // Off the main thread nothing changes.
  auto island = shell.host().window("island")->native;
  // Off the main thread these calls are not posted either: nothing changes even after flush.
  std::thread([h = shell.handle()] {
    lib::apply_nspanel_swizzle(h, "Quorvelin");
    lib::order_window_front(h, "Quorvelin Island");
  }).join();
  shell.host().flush();
  EXPECT_EQ(shell.host().window("island")->native, island);
  EXPECT_EQ(shell.host().window("island")->front_orders, 0);
  EXPECT_EQ(shell.host().window("main")->native, main_before);
}

TEST(Island, ShowCentresItAtTheTopAndHidesTheFloat) {
  ShellApp shell(two_monitors());
  EXPECT_EQ(call(shell, "show_island")["value"], nullptr);
  auto island = shell.host().window("island");
  // (1440 - 200) / 2 = 620 logical on monitor A, with a top offset of 5, doubled to physical
  // pixels.
  EXPECT_EQ(island->position, (fw::PhysicalPosition{1240, 10}));  // logical (620, 5) at scale 2
  EXPECT_EQ(island->logical_size, (fw::LogicalSize{200, 44}));
  EXPECT_TRUE(island->visible);
  EXPECT_EQ(island->front_orders, 1);
  EXPECT_FALSE(shell.host().window("float")->visible);

  EXPECT_EQ(call(shell, "hide_island")["ok"], true);
  EXPECT_FALSE(shell.host().window("island")->visible);
  EXPECT_TRUE(shell.host().window("float")->visible);
  // Hiding twice still shows the float each time.
  EXPECT_EQ(call(shell, "hide_island")["ok"], true);  // the float shown though never hidden
  EXPECT_TRUE(shell.host().window("float")->visible);
}

TEST(Island, ResizeMovesItBackToTheTopCentreOfItsMonitor) {
  ShellApp shell(two_monitors());
  // Dragged onto the second monitor.
  ASSERT_EQ(call(shell, "drag_island_window", {{"dx", 2000}, {"dy", 300}})["ok"], true);
  // The island starts at the origin, and the delta is doubled: 2000 and 300 become 4000 and 600,
  // which is on monitor B.
  ASSERT_EQ(shell.host().window("island")->position, (fw::PhysicalPosition{4000, 600}));
  ASSERT_EQ(call(shell, "resize_island", {{"width", 200}, {"height", 120}})["ok"], true);
  auto island = shell.host().window("island");
  // On B: 1512 + (1920 - 200) / 2 = 2372 logical, doubled to 4744; only the width affects x.
  EXPECT_EQ(island->position, (fw::PhysicalPosition{4744, 10}));  // logical (2372, 5)
  EXPECT_EQ(island->logical_size, (fw::LogicalSize{200, 120}));
}

// With no monitor the resize still answers ok, but neither the size nor the position changes.
TEST(Island, OnNoMonitorNothingChanges) {
  ShellApp::Options o;
  o.monitors = {};
  ShellApp shell(o);
  auto before = *shell.host().window("island");
  ASSERT_EQ(call(shell, "resize_island", {{"width", 300}, {"height", 50}})["ok"], true);
  auto after = *shell.host().window("island");
  EXPECT_EQ(after.position, before.position);
  EXPECT_EQ(after.logical_size, before.logical_size);
}

TEST(Drag, MovesByTheDeltaInPhysicalPixelsAndSetsTheFlag) {
  ShellApp shell(two_monitors());
  auto start = shell.host().window("float")->position;
  ASSERT_EQ(call(shell, "drag_float_window", {{"dx", 10.6}, {"dy", -3.2}})["ok"], true);
  // The logical delta is doubled: 21.2 becomes 21 and -6.4 becomes -6.
  EXPECT_EQ(shell.host().window("float")->position, (fw::PhysicalPosition{start.x + 21, start.y - 6}));
  EXPECT_TRUE(lib::IS_DRAGGING.load());
  ASSERT_EQ(call(shell, "drag_end")["ok"], true);
  EXPECT_FALSE(lib::IS_DRAGGING.load());
  // A second drag_end is accepted and leaves the flag clear.
  ASSERT_EQ(call(shell, "drag_end")["ok"], true);
  EXPECT_FALSE(lib::IS_DRAGGING.load());
}

TEST(Drag, WithoutTheWindowTheFlagIsStillSet) {
  ShellApp::Options o;
  // With every window removed from the context, the drag has nothing to move, yet the flag is
  // still set.
  o.context = [](fw::Context& c) { c.windows.clear(); };
  ShellApp shell(o);
  shell.app().on_main([h = shell.handle()] { lib::drag_float_window(h, 1, 1); });
  EXPECT_TRUE(lib::IS_DRAGGING.load());
}

TEST(WindowCommands, BadArgumentsAreRefusedAndNothingMoves) {
  ShellApp shell;
  auto before = *shell.host().window("float");
  // A string number, a missing dy and a null width are refused, and command names must match
  // exactly in case and spacing.
  const std::pair<std::string, fw::Json> calls[] = {
      {"drag_float_window", {{"dx", "2.5"}, {"dy", 1}}},
      {"drag_float_window", {{"dx", 2.5}}},
      {"resize_float_window", {{"width", nullptr}, {"height", 10}}},
      {"resize_float_window", {{"width", -5}, {"height", 10}}},  // the host refuses a negative size
      {"Drag_end", fw::Json::object()},
      {"drag_end ", fw::Json::object()},
  };
  for (const auto& [cmd, args] : calls) {
    auto answer = call(shell, cmd, args);
    if (cmd == "resize_float_window" && args["width"] == -5) {
      EXPECT_EQ(answer["ok"], true) << answer.dump();  // accepted, the size change itself fails
    } else {
      EXPECT_EQ(answer["ok"], false) << cmd << " " << args.dump();
    }
  }
  // A number too large for a double, as a page's text carries it: refused
  // before any body runs.
  shell.host().page_post("island", R"({"id":77,"cmd":"drag_float_window","args":{"dx":1e999,"dy":0}})");
  shell.host().page_post("island", R"({"id":78,"cmd":"resize_float_window","args":{"width":-1e400,"height":1}})");
  shell.host().flush();
  auto after = *shell.host().window("float");
  EXPECT_EQ(after.position, before.position);
  EXPECT_EQ(after.logical_size, before.logical_size);
  EXPECT_FALSE(lib::IS_DRAGGING.load());
}

// A fractional width is kept as given, and the position stays where it was.
TEST(WindowCommands, ResizeFloatChangesOnlyItsSize) {
  ShellApp shell;
  auto before = shell.host().window("float")->position;
  ASSERT_EQ(call(shell, "resize_float_window", {{"width", 120.5}, {"height", 64}})["ok"], true);
  EXPECT_EQ(shell.host().window("float")->logical_size, (fw::LogicalSize{120.5, 64}));
  EXPECT_EQ(shell.host().window("float")->position, before);
}
