// The application's panels on a Linux desktop: the desktop shell's window
// layer (framework/appkit) over the gtk host, read from outside as a window
// manager, a taskbar or a pager reads them (xprop), under a real window
// manager with EWMH workspaces (openbox) where the answer depends on one;
// and the monitors' work areas the panels are placed in.

#include "framework/appkit.hpp"
#include "framework/hosts/gtk/gtk_host.hpp"
#include "src/monitor_follow.hpp"
#include "src/windows.hpp"
#include "tests/support/desktop_session.hpp"
#include "tests/support/gtk_app.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <algorithm>
#include <set>
#include <sstream>

// Last: X11's macros (None, Bool) would break the headers above.
#include <gdk/gdkx.h>
#include <gtk/gtk.h>
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>

extern char** environ;

namespace {

using namespace std::chrono_literals;
using qv::testing::DesktopSession;
using qv::testing::GtkApp;
using qv::testing::run_tool;
using qv::testing::wait_for;
namespace appkit = fw::appkit;

// ---- the desktop: one per test program (CTest runs each test alone) ----

std::string xprop(const std::vector<std::string>& args) {
  auto r = run_tool("xprop", args);
  return r.status == 0 ? r.out : "";
}

// openbox on the session's display, with its stock settings (4 workspaces,
// new windows focused), ended with the test program.
class WindowManager {
 public:
  WindowManager() {
    std::vector<char*> argv = {const_cast<char*>("openbox"), const_cast<char*>("--sm-disable"), nullptr};
    if (posix_spawnp(&pid_, "openbox", nullptr, nullptr, argv.data(), environ) != 0) {
      pid_ = -1;
      error_ = "openbox cannot be started";
      return;
    }
    // Ready once it announces itself and its workspaces on the root window.
    if (!wait_for([] { return xprop({"-root", "_NET_NUMBER_OF_DESKTOPS"}).find("= 4") != std::string::npos; }))
      error_ = "openbox did not announce its workspaces";
  }
  ~WindowManager() {
    if (pid_ <= 0) return;
    kill(pid_, SIGTERM);
    qv::testing::wait_child(pid_, 10s);
  }
  const std::string& error() const { return error_; }

 private:
  pid_t pid_ = -1;
  std::string error_;
};

std::unique_ptr<DesktopSession> g_desktop;
std::unique_ptr<WindowManager> g_wm;

// Empty when the desktop (and the window manager, when asked for) runs.
std::string start_desktop(bool window_manager) {
  if (!g_desktop) g_desktop = std::make_unique<DesktopSession>();
  if (!g_desktop->error().empty()) return g_desktop->error();
  if (window_manager && !g_wm) g_wm = std::make_unique<WindowManager>();
  return window_manager ? g_wm->error() : "";
}

#define REQUIRE_DESKTOP(window_manager)                                          \
  if (auto why = start_desktop(window_manager); !why.empty()) GTEST_SKIP() << why; \
  static_assert(true)

// ---- reading windows from outside ----

std::string hex(unsigned long xid) { return fmt::format("{:#x}", xid); }

unsigned long xid_of(GtkApp& app, std::string_view label) {
  return app.on_main([&] {
    GdkWindow* g = gtk_widget_get_window(app.host().native_window(label));
    return g ? gdk_x11_window_get_xid(g) : 0ul;
  });
}

// The atoms of _NET_WM_STATE, without their "_NET_WM_STATE_" prefix.
std::set<std::string> wm_state(unsigned long xid) {
  const std::string out = xprop({"-id", hex(xid), "_NET_WM_STATE"});
  std::set<std::string> atoms;
  auto eq = out.find(" = ");
  if (eq == std::string::npos) return atoms;
  std::stringstream list(out.substr(eq + 3));
  for (std::string atom; std::getline(list, atom, ',');) {
    atom.erase(0, atom.find_first_not_of(" \n"));
    atom.erase(atom.find_last_not_of(" \n") + 1);
    if (atom.starts_with("_NET_WM_STATE_")) atoms.insert(atom.substr(14));
  }
  return atoms;
}

// _NET_WM_DESKTOP as xprop prints it ("4294967295": all); empty when unset.
std::string wm_desktop(unsigned long xid) {
  const std::string out = xprop({"-id", hex(xid), "_NET_WM_DESKTOP"});
  auto eq = out.find(" = ");
  return eq == std::string::npos ? "" : out.substr(eq + 3, out.find('\n') - eq - 3);
}

// WM_HINTS' input flag: whether the window manager may give it the focus.
std::optional<bool> accepts_input(unsigned long xid) {
  const std::string out = xprop({"-id", hex(xid), "WM_HINTS"});
  if (out.find("accepts input or input focus: True") != std::string::npos) return true;
  if (out.find("accepts input or input focus: False") != std::string::npos) return false;
  return std::nullopt;
}

// The items of a root window property of cardinals or windows, in order.
std::vector<unsigned long> root_list(const std::string& name) {
  const std::string out = xprop({"-root", name});
  auto start = out.find(" = ");
  if (start == std::string::npos) start = out.find("# ");  // windows: "window id # 0x..."
  std::vector<unsigned long> items;
  if (start == std::string::npos) return items;
  std::stringstream list(out.substr(start + 2));
  for (std::string item; std::getline(list, item, ',');) {
    try {
      items.push_back(std::stoul(item, nullptr, 0));
    } catch (const std::exception&) {
      return {};
    }
  }
  return items;
}

unsigned long root_window_property(const std::string& name) {
  auto items = root_list(name);
  return items.size() == 1 ? items[0] : ~0ul;
}

bool managed(unsigned long xid) {
  return xprop({"-id", hex(xid), "WM_STATE"}).find("window state: Normal") != std::string::npos;
}

// The application's own panels as the set-up routine and show_island make
// them: the float and the island as non-activating floating panels, both
// ordered front, an accessory application; the main panel on demand.
void set_up_like_the_shell(GtkApp& app) {
  app.on_main([&] {
    auto handle = app.handle();
    ASSERT_TRUE(appkit::set_activation_policy(app.host(), appkit::ActivationPolicy::Accessory));
    lib::apply_nspanel_swizzle(handle, lib::kMainTitle);
    lib::order_window_front(handle, lib::kMainTitle);
    lib::apply_nspanel_swizzle(handle, lib::kIslandTitle);
    lib::order_window_front(handle, lib::kIslandTitle);  // as show_island does, the float kept
    lib::show_main_panel(handle);
  });
}

}  // namespace

TEST(GtkPanels, TheShellsPanelsAreKeptAboveTakeNoFocusAreOnEveryWorkspaceAndOffTaskbarAndPager) {
  REQUIRE_DESKTOP(true);
  GtkApp app(fw::generate_context());
  ASSERT_EQ(app.failure(), "");
  set_up_like_the_shell(app);

  // openbox keeps a window on every workspace with _NET_WM_DESKTOP alone
  // (it has no _NET_WM_STATE_STICKY).
  struct Want {
    const char* label;
    std::set<std::string> state;  // exactly these of the three
    const char* desktop;
    bool input;
  };
  const Want table[] = {
      {"float", {"ABOVE", "SKIP_TASKBAR", "SKIP_PAGER"}, "4294967295", false},
      {"island", {"ABOVE", "SKIP_TASKBAR", "SKIP_PAGER"}, "4294967295", false},
      // An ordinary window of an accessory application: off the taskbar only.
      {"main", {"SKIP_TASKBAR"}, "0", true},
  };
  const std::set<std::string> watched = {"ABOVE", "SKIP_TASKBAR", "SKIP_PAGER"};
  for (const auto& w : table) {
    SCOPED_TRACE(w.label);
    const unsigned long xid = xid_of(app, w.label);
    ASSERT_NE(xid, 0u);
    std::set<std::string> seen;
    EXPECT_TRUE(wait_for([&] {
      seen.clear();
      for (const auto& a : wm_state(xid))
        if (watched.contains(a)) seen.insert(a);
      return seen == w.state && wm_desktop(xid) == w.desktop;
    }, 20s)) << "state " << fmt::format("{}", fmt::join(seen, " ")) << ", desktop " << wm_desktop(xid);
    EXPECT_EQ(accepts_input(xid), std::optional<bool>(w.input));
  }

  // The window layer reads back what it set: the set-up's "is it a panel".
  fw::NativeWindowState panel;
  panel.is_panel = true;
  panel.style_mask = appkit::kStyleMaskNonactivatingPanel;
  panel.floating_panel = true;
  panel.becomes_key_only_if_needed = true;
  panel.collection_behavior = lib::kPanelCollectionBehavior;
  panel.level = lib::kPanelLevel;
  for (const char* label : {"float", "island"}) {
    SCOPED_TRACE(label);
    auto state = app.on_main([&] { return app.host().native_state(label); });
    ASSERT_TRUE(state) << state.error().message();
    EXPECT_EQ(*state, panel);
  }
  auto main_state = app.on_main([&] { return app.host().native_state("main"); });
  ASSERT_TRUE(main_state);
  EXPECT_EQ(*main_state, fw::NativeWindowState{});

  // The seam's refusals.
  auto policy = app.on_main([&] { return app.host().set_activation_policy(7); });
  ASSERT_FALSE(policy);
  EXPECT_EQ(policy.error().message(), "unknown activation policy 7");
  auto missing = app.on_main([&] { return app.host().native_state("nowhere"); });
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "window not found: nowhere");
  auto off_main = app.host().order_front_regardless("float");
  ASSERT_FALSE(off_main);
  EXPECT_EQ(off_main.error().message(), "window operations must run on the main thread");

  // Back to a regular application: the main panel is on the taskbar again,
  // the panels stay off it.
  ASSERT_TRUE(app.on_main([&] { return app.host().set_activation_policy(0); }));
  EXPECT_TRUE(wait_for([&] { return !wm_state(xid_of(app, "main")).contains("SKIP_TASKBAR"); }, 20s));
  EXPECT_TRUE(wm_state(xid_of(app, "float")).contains("SKIP_TASKBAR"));
  EXPECT_EQ(app.stop(0), 0);
}

TEST(GtkPanels, TheWorkspaceComparisonReadsTheEwmhProperties) {
  // No window manager: the properties are set by hand, as one would set them.
  REQUIRE_DESKTOP(false);
  GtkApp app(fw::generate_context());
  ASSERT_EQ(app.failure(), "");
  const unsigned long xid = xid_of(app, "float");
  ASSERT_NE(xid, 0u);
  auto set = [&](const std::vector<std::string>& where, const std::string& name, const char* value) {
    std::vector<std::string> args = where;
    if (value) {
      args.insert(args.end(), {"-f", name, "32c", "-set", name, value});
    } else {
      args.insert(args.end(), {"-remove", name});
    }
    ASSERT_EQ(run_tool("xprop", args).status, 0);
  };
  struct Row {
    const char* current;  // _NET_CURRENT_DESKTOP on the root; null: none announced
    const char* window;   // _NET_WM_DESKTOP on the float; null: none
    bool on_active;
  };
  const Row rows[] = {
      {nullptr, nullptr, true},     {nullptr, "1", true},  // no workspaces announced
      {"0", nullptr, true},                                // not placed on one
      {"0", "0", true},             {"1", "0", false},      {"1", "1", true},
      {"2", "4294967295", true},                           // on all of them
      {"3", "2", false},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(fmt::format("current {}, window {}", r.current ? r.current : "-", r.window ? r.window : "-"));
    set({"-root"}, "_NET_CURRENT_DESKTOP", r.current);
    set({"-id", hex(xid)}, "_NET_WM_DESKTOP", r.window);
    auto on = app.on_main([&] { return app.host().is_on_active_space("float"); });
    ASSERT_TRUE(on);
    EXPECT_EQ(*on, r.on_active);
    // Asked again (as the Space task asks twice a second) with neither
    // property changed since: the same answer, and no request to the server.
    auto again = app.on_main([&] {
      Display* dpy = GDK_DISPLAY_XDISPLAY(gdk_display_get_default());
      const unsigned long before = NextRequest(dpy);
      auto answer = app.host().is_on_active_space("float");
      return std::pair{answer.value_or(!r.on_active), NextRequest(dpy) - before};
    });
    EXPECT_EQ(again.first, r.on_active);
    EXPECT_EQ(again.second, 0u) << "requests sent";
  }
  EXPECT_EQ(app.stop(0), 0);
}

TEST(GtkPanels, TheSpaceTaskBringsTheMainPanelBackFromAnotherWorkspace) {
  REQUIRE_DESKTOP(true);
  GtkApp app(fw::generate_context());
  ASSERT_EQ(app.failure(), "");
  set_up_like_the_shell(app);
  const unsigned long main_xid = xid_of(app, "main");
  ASSERT_TRUE(wait_for([&] { return wm_desktop(main_xid) == "0"; }, 20s));
  auto on_active = [&](const char* label) {
    return app.on_main([&] { return app.host().is_on_active_space(label).value_or(false); });
  };
  EXPECT_TRUE(on_active("main"));

  // The user switches to workspace 2 (numbered from 0: 1).
  ASSERT_EQ(run_tool("xdotool", {"set_desktop", "1"}).status, 0);
  ASSERT_TRUE(wait_for([&] { return root_window_property("_NET_CURRENT_DESKTOP") == 1; }, 20s));
  EXPECT_FALSE(on_active("main"));
  EXPECT_TRUE(on_active("float"));  // on every workspace
  EXPECT_TRUE(on_active("island"));

  // The monitor-follow thread's Space task: the main panel joins all.
  app.on_main([&] { monitor_follow::space_task(app.handle()); });
  EXPECT_TRUE(wait_for([&] { return wm_desktop(main_xid) == "4294967295"; }, 20s)) << wm_desktop(main_xid);
  EXPECT_TRUE(on_active("main"));
  auto state = app.on_main([&] { return app.host().native_state("main"); });
  ASSERT_TRUE(state);
  EXPECT_EQ(state->collection_behavior, lib::kPanelCollectionBehavior);
  EXPECT_EQ(app.stop(0), 0);
}

TEST(GtkPanels, OrderingFrontRegardlessLeavesTheFocusWithTheWindowTheUserTypesIn) {
  REQUIRE_DESKTOP(true);
  // Beside the panels, an ordinary window that takes the focus, never shown.
  fw::Context c = fw::generate_context();
  fw::WindowConfig extra;
  extra.label = "extra";
  extra.url = "index.html";
  extra.title = "Extra";
  extra.width = 320;
  extra.height = 200;
  extra.visible = false;
  c.windows.push_back(extra);
  GtkApp app(std::move(c));
  ASSERT_EQ(app.failure(), "");
  app.on_main([&] {
    lib::apply_nspanel_swizzle(app.handle(), lib::kIslandTitle);
    ASSERT_TRUE(app.host().hide("island"));
  });

  // Another application's window holds the focus.
  Display* dpy = XOpenDisplay(nullptr);
  ASSERT_NE(dpy, nullptr);
  Window holder = XCreateSimpleWindow(dpy, DefaultRootWindow(dpy), 100, 100, 300, 200, 0, 0, 0xffffff);
  XStoreName(dpy, holder, "Holder");
  XWMHints hints{};
  hints.flags = InputHint;
  hints.input = True;
  XSetWMHints(dpy, holder, &hints);
  XMapWindow(dpy, holder);
  XSync(dpy, False);
  ASSERT_TRUE(wait_for([&] { return managed(holder); }, 20s));
  ASSERT_EQ(run_tool("xdotool", {"windowactivate", "--sync", std::to_string(holder)}).status, 0);
  ASSERT_TRUE(wait_for([&] { return root_window_property("_NET_ACTIVE_WINDOW") == holder; }, 20s));

  for (const char* label : {"island", "extra"}) {
    SCOPED_TRACE(label);
    const unsigned long xid = xid_of(app, label);
    ASSERT_TRUE(app.on_main([&] { return appkit::order_front_regardless(app.host(), appkit::NSWindow{label}); }));
    // Shown, taken in by the window manager and stacked above the holder...
    ASSERT_TRUE(wait_for([&] { return managed(xid); }, 20s));
    EXPECT_TRUE(wait_for([&] {
      auto stacking = root_list("_NET_CLIENT_LIST_STACKING");  // bottom to top
      auto h = std::ranges::find(stacking, holder), ours = std::ranges::find(stacking, xid);
      return h != stacking.end() && ours != stacking.end() && ours > h;
    }, 20s)) << xprop({"-root", "_NET_CLIENT_LIST_STACKING"});
    EXPECT_TRUE(app.on_main([&] { return app.host().is_visible(label).value_or(false); }));
    // ...while the holder keeps the focus.
    EXPECT_FALSE(wait_for([&] { return root_window_property("_NET_ACTIVE_WINDOW") != holder; }, 500ms));
    Window focus = 0;
    int revert = 0;
    XGetInputFocus(dpy, &focus, &revert);
    EXPECT_EQ(focus, holder);
  }
  XDestroyWindow(dpy, holder);
  XCloseDisplay(dpy);
  EXPECT_EQ(app.stop(0), 0);
}

TEST(GtkMonitors, TheWorkAreaFollowsADockTheWindowManagerMakesRoomFor) {
  REQUIRE_DESKTOP(true);
  GtkApp app(fw::generate_context());
  ASSERT_EQ(app.failure(), "");
  struct Area {
    fw::PhysicalPosition position;
    fw::PhysicalSize size;
  };
  auto work = [&]() -> std::optional<Area> {
    return app.on_main([&]() -> std::optional<Area> {
      auto monitors = app.host().available_monitors();
      if (monitors.empty() || !monitors[0].work_position || !monitors[0].work_size) return std::nullopt;
      return Area{*monitors[0].work_position, *monitors[0].work_size};
    });
  };
  auto before = work();
  ASSERT_TRUE(before);
  const auto width = before->size.width, height = before->size.height;
  ASSERT_EQ(before->position.y, 0);

  // A dock along the top edge, 40 pixels high, as a taskbar makes itself:
  // the window manager takes it out of the work area...
  Display* dpy = XOpenDisplay(nullptr);
  ASSERT_NE(dpy, nullptr);
  Window dock = XCreateSimpleWindow(dpy, DefaultRootWindow(dpy), 0, 0, width, 40, 0, 0, 0x333333);
  Atom type = XInternAtom(dpy, "_NET_WM_WINDOW_TYPE", False);
  Atom dock_type = XInternAtom(dpy, "_NET_WM_WINDOW_TYPE_DOCK", False);
  XChangeProperty(dpy, dock, type, XA_ATOM, 32, PropModeReplace, reinterpret_cast<unsigned char*>(&dock_type), 1);
  long strut[12] = {0, 0, 40, 0, 0, 0, 0, 0, 0, long(width) - 1, 0, 0};
  XChangeProperty(dpy, dock, XInternAtom(dpy, "_NET_WM_STRUT_PARTIAL", False), XA_CARDINAL, 32, PropModeReplace,
                  reinterpret_cast<unsigned char*>(strut), 12);
  XMapWindow(dpy, dock);
  XSync(dpy, False);
  // ...and the host, asked again, says so (not the area it read before).
  EXPECT_TRUE(wait_for([&] {
    auto now = work();
    return now && now->position.y == 40 && now->size.height == height - 40;
  }, 20s)) << xprop({"-root", "_NET_WORKAREA"});

  // The dock goes: the whole screen is the work area again.
  XDestroyWindow(dpy, dock);
  XSync(dpy, False);
  EXPECT_TRUE(wait_for([&] {
    auto now = work();
    return now && now->position.y == 0 && now->size.height == height;
  }, 20s)) << xprop({"-root", "_NET_WORKAREA"});
  XCloseDisplay(dpy);
  EXPECT_EQ(app.stop(0), 0);
}
