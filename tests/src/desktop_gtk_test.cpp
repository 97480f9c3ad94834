// The real `quorvelin` executable on a private Xvfb desktop, looked at from
// outside as a user's tools see it: its windows with titles, sizes and map
// states (xwininfo, xprop), a screenshot of the float, and a clean end with
// no process of its own left behind; and, through a preloaded probe, the
// order of its first steps.

#include "tests/support/desktop_session.hpp"
#include "tests/support/fixtures.hpp"

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <vector>

namespace {

using namespace std::chrono_literals;
using qv::testing::DesktopSession;
using qv::testing::run_tool;
using qv::testing::wait_for;

DesktopSession& desktop() {
  static DesktopSession session;
  return session;
}

// The executable with its standard error in a file we can read while it runs.
struct Running {
  pid_t pid = -1;
  std::filesystem::path err_file;
  std::string err() const {
    std::ifstream in(err_file);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }
};

Running start_quorvelin(std::map<std::string, std::string> env = {}, const std::vector<std::string>& removed = {}) {
  Running r;
  r.err_file = desktop().home() / "quorvelin.err";
  env["QV_TRACE_PAGE_LOADS"] = "1";
  r.pid = qv::testing::spawn_child({QV_QUORVELIN_EXE}, env, r.err_file, removed);
  return r;
}

void stop(Running& app) {
  kill(app.pid, SIGTERM);
  if (!qv::testing::wait_child(app.pid, 60s)) {
    kill(app.pid, SIGKILL);
    (void)qv::testing::wait_child(app.pid, 60s);
  }
}

struct XWindow {
  std::string id;
  int width = 0, height = 0, x = 0, y = 0;
  std::string map_state;
};

// Top-level windows by title, as `xwininfo -root -tree` lists them.
std::optional<XWindow> find_window(const std::string& title, int width, int height) {
  auto tree = run_tool("xwininfo", {"-root", "-tree"});
  std::istringstream lines(tree.out);
  std::string line;
  const std::string quoted = "\"" + title + "\":";
  while (std::getline(lines, line)) {
    if (line.find(quoted) == std::string::npos) continue;
    std::istringstream words(line);
    XWindow w;
    words >> w.id;
    auto info = run_tool("xwininfo", {"-id", w.id});
    auto field = [&](const std::string& name) {
      size_t at = info.out.find(name + ":");
      if (at == std::string::npos) return std::string();
      std::istringstream rest(info.out.substr(at + name.size() + 1));
      std::string value;
      rest >> value;
      return value;
    };
    w.width = std::atoi(field("Width").c_str());
    w.height = std::atoi(field("Height").c_str());
    w.x = std::atoi(field("Absolute upper-left X").c_str());
    w.y = std::atoi(field("Absolute upper-left Y").c_str());
    w.map_state = field("Map State");
    if (w.width == width && w.height == height) return w;
  }
  return std::nullopt;
}

std::string screenshot(int x, int y, int width, int height) {
  return qv::testing::screenshot(desktop().home(), x, y, width, height);
}

TEST(Desktop, TheExecutableShowsTheFloatKeepsTheIslandHiddenAndEndsWithNothingLeft) {
  if (!desktop().error().empty()) GTEST_SKIP() << desktop().error();
  // Orphans of the executable (its web processes) become ours, so we see
  // whether any outlives it.
  ASSERT_EQ(prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
  Running app = start_quorvelin();
  ASSERT_GT(app.pid, 0);

  std::optional<XWindow> float_win, island;
  ASSERT_TRUE(wait_for([&] {
    float_win = find_window("Quorvelin", 64, 64);
    island = find_window("Quorvelin Island", 200, 44);
    return float_win && island;
  }, 60s)) << app.err();
  EXPECT_EQ(island->map_state, "IsUnMapped");
  ASSERT_TRUE(wait_for([&] { return find_window("Quorvelin", 64, 64)->map_state == "IsViewable"; }));

  // No frame on either; the shown float also asks to stay off the taskbar
  // (GTK announces window states once a window is mapped).
  auto float_props = run_tool("xprop", {"-id", float_win->id});
  EXPECT_NE(float_props.out.find("_NET_WM_STATE_SKIP_TASKBAR"), std::string::npos) << float_props.out;
  for (const auto& w : {*float_win, *island}) {
    auto props = run_tool("xprop", {"-id", w.id});
    // flags, functions, decorations: no decoration at all.
    size_t at = props.out.find("_MOTIF_WM_HINTS(_MOTIF_WM_HINTS) = ");
    ASSERT_NE(at, std::string::npos) << props.out;
    std::istringstream hints(props.out.substr(at + 35));
    std::string flags, functions, decorations;
    hints >> flags >> functions >> decorations;
    EXPECT_EQ(decorations, "0x0,") << props.out;
  }

  // Once its page has loaded, the float shows its round button, and is clear
  // around it: the top corners and the top edge's middle, beyond the
  // button and its shadow below it, show the desktop, not a white or black
  // square. Where the float is now: the set-up routine moves it after the
  // window appears.
  ASSERT_TRUE(wait_for([&] { return app.err().find("page of float loaded") != std::string::npos; }, 60s)) << app.err();
  std::string pixels, desktop_pixel;
  auto pixel = [&](int x, int y) { return pixels.substr(size_t(y * 64 + x) * 3, 3); };
  bool drawn = wait_for([&] {
    auto now = find_window("Quorvelin", 64, 64);
    if (!now) return false;
    pixels = screenshot(now->x, now->y, 64, 64);
    desktop_pixel = screenshot(640, 600, 1, 1);  // where no window is
    if (pixels.size() != 64 * 64 * 3 || desktop_pixel.size() != 3) return false;
    if (desktop_pixel == std::string(3, '\0') || desktop_pixel == std::string(3, '\xff')) return false;
    return pixel(32, 14) != desktop_pixel && pixel(0, 0) == desktop_pixel && pixel(63, 0) == desktop_pixel &&
           pixel(32, 1) == desktop_pixel;
  });
  auto hex = [](const std::string& p) {
    return p.size() >= 3 ? fmt::format("{:02x}{:02x}{:02x}", uint8_t(p[0]), uint8_t(p[1]), uint8_t(p[2])) : "none";
  };
  EXPECT_TRUE(drawn) << "button " << (pixels.size() == 64 * 64 * 3 ? hex(pixel(32, 14)) : "none") << ", corners "
                     << (pixels.size() == 64 * 64 * 3 ? hex(pixel(0, 0)) + " " + hex(pixel(63, 0)) + " " + hex(pixel(32, 1))
                                                       : "none")
                     << ", desktop " << hex(desktop_pixel);

  // Asked to end, it leaves its loop: exit code 0 and no process of its own left.
  ASSERT_EQ(kill(app.pid, SIGTERM), 0);
  auto ended = qv::testing::wait_child(app.pid, 60s);
  if (!ended) kill(app.pid, SIGKILL);
  ASSERT_TRUE(ended) << "the executable did not end within 60 s of SIGTERM\n" << app.err();
  const int status = *ended;
  EXPECT_TRUE(WIFEXITED(status)) << status;
  EXPECT_EQ(WEXITSTATUS(status), 0) << app.err();
  // Reap the web processes as they end; they must all end by themselves.
  bool none_left = qv::testing::none_left_of(getpid(), {"WebKit", "quorvelin"});
  EXPECT_TRUE(none_left);
}

// What the process's threads share is settled before the program starts
// one: the environment (setenv may move it under a thread reading it; the
// link handler's registration reads it and starts xdg-mime with it) and
// Xlib's thread support (before the first display, GDK's). Started as a
// launcher starts it (a startup id, no renderer choice in the
// environment), it changes the environment only before its first thread,
// and the launcher's startup id still reaches the display.
TEST(Desktop, TheEnvironmentAndXlibsThreadSupportAreSettledBeforeTheFirstThread) {
  if (!desktop().error().empty()) GTEST_SKIP() << desktop().error();
  const auto notes_file = desktop().home() / "start-order";
  std::filesystem::remove(notes_file);
  const std::string startup_id = "qv-test-launch_TIME1234";
  Running app = start_quorvelin({{"LD_PRELOAD", QV_START_ORDER_PROBE_LIB},
                                 {"QV_START_ORDER_FILE", notes_file.string()},
                                 {"DESKTOP_STARTUP_ID", startup_id}},
                                {"WEBKIT_DISABLE_DMABUF_RENDERER"});
  ASSERT_GT(app.pid, 0);
  ASSERT_TRUE(wait_for([&] { return app.err().find("page of float loaded") != std::string::npos; }, 60s)) << app.err();

  std::optional<XWindow> float_win = find_window("Quorvelin", 64, 64);
  ASSERT_TRUE(float_win);
  // "WM_CLIENT_LEADER(WINDOW): window id # 0x400001"
  auto leader = run_tool("xprop", {"-id", float_win->id, "WM_CLIENT_LEADER"});
  const auto hex_at = leader.out.find("0x");
  ASSERT_NE(hex_at, std::string::npos) << leader.out;
  const std::string leader_id = leader.out.substr(hex_at, leader.out.find_first_not_of("0123456789abcdefx", hex_at) - hex_at);
  auto id = run_tool("xprop", {"-id", leader_id, "_NET_STARTUP_ID"});
  EXPECT_NE(id.out.find('"' + startup_id + '"'), std::string::npos) << id.out;
  stop(app);

  std::ifstream in(notes_file);
  std::vector<std::string> notes;
  for (std::string line; std::getline(in, line);) notes.push_back(line);
  auto at = [&](const std::string& what) { return std::ranges::find(notes, what) - notes.begin(); };
  const std::string all = fmt::format("{}", fmt::join(notes, " | "));
  ASSERT_LT(at("thread"), std::ssize(notes)) << all;
  ASSERT_LT(at("XOpenDisplay"), std::ssize(notes)) << all;
  EXPECT_LT(at("XInitThreads"), at("XOpenDisplay")) << all;
  for (const auto& n : notes)
    EXPECT_FALSE(n.starts_with("setenv ") || n.starts_with("unsetenv ") || n.starts_with("putenv ")) << all;
}

// The environment of a process, by name, as /proc holds it.
std::map<std::string, std::string> environment_of(pid_t pid) {
  std::ifstream in(fmt::format("/proc/{}/environ", pid), std::ios::binary);
  std::map<std::string, std::string> env;
  for (std::string entry; std::getline(in, entry, '\0');)
    if (auto eq = entry.find('='); eq != std::string::npos) env[entry.substr(0, eq)] = entry.substr(eq + 1);
  return env;
}

// The web engine's settings the executable makes reach its pages' process,
// and only that: a program it starts (here the opener of the sign-in page,
// at a signed-out start) gets the environment the executable was started
// with, the user's own settings of the engine included.
TEST(Desktop, TheEnginesSettingsReachThePagesAndNotTheProgramsItStarts) {
  if (!desktop().error().empty()) GTEST_SKIP() << desktop().error();
  const std::vector<std::string> settings = {"JSC_useJIT", "JSC_numberOfGCMarkers", "WEBKIT_DISABLE_DMABUF_RENDERER",
                                             "WEBKIT_DISABLE_MEMORY_PRESSURE_MONITOR"};
  using Values = std::map<std::string, std::string>;  // of those settings; absent ones are not there
  struct Case {
    const char* what;
    Values started_with;
    Values pages, programs;
  };
  const std::vector<Case> cases = {
      {"started without any of them",
       {},
       {{"JSC_useJIT", "0"},
        {"JSC_numberOfGCMarkers", "1"},
        {"WEBKIT_DISABLE_DMABUF_RENDERER", "1"},
        {"WEBKIT_DISABLE_MEMORY_PRESSURE_MONITOR", "1"}},
       {}},
      {"started with the user's own",
       {{"JSC_useJIT", "1"}, {"WEBKIT_DISABLE_DMABUF_RENDERER", "0"}},
       {{"JSC_useJIT", "1"},
        {"JSC_numberOfGCMarkers", "1"},
        {"WEBKIT_DISABLE_DMABUF_RENDERER", "0"},
        {"WEBKIT_DISABLE_MEMORY_PRESSURE_MONITOR", "1"}},
       {{"JSC_useJIT", "1"}, {"WEBKIT_DISABLE_DMABUF_RENDERER", "0"}}},
  };
  qv::testing::TempDir bin("qv-opener");
  const auto opened = bin.path() / "opened-env";
  {
    std::ofstream opener(bin.path() / "xdg-open");
    opener << "#!/bin/sh\nenv > '" << opened.string() << ".tmp' && mv '" << opened.string() << ".tmp' '"
           << opened.string() << "'\n";
  }
  std::filesystem::permissions(bin.path() / "xdg-open", std::filesystem::perms::owner_all);
  const auto marker = desktop().home() / "data" / "com.quorvelin.desktop" / ".auth_marker";
  ASSERT_FALSE(std::filesystem::exists(marker)) << "signed in: no sign-in page would be opened";
  auto only_settings = [&](const std::map<std::string, std::string>& env) {
    Values v;
    for (const auto& name : settings)
      if (auto it = env.find(name); it != env.end()) v[name] = it->second;
    return v;
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::filesystem::remove(opened);
    std::map<std::string, std::string> env = c.started_with;
    env["PATH"] = bin.path().string() + ":" + std::getenv("PATH");
    std::vector<std::string> removed;
    for (const auto& name : settings)
      if (!c.started_with.contains(name)) removed.push_back(name);
    Running app = start_quorvelin(env, removed);
    ASSERT_GT(app.pid, 0);
    ASSERT_TRUE(wait_for([&] { return app.err().find("page of float loaded") != std::string::npos; }, 60s)) << app.err();
    ASSERT_TRUE(wait_for([&] { return std::filesystem::exists(opened); }, 60s)) << "the sign-in page was not opened";
    std::optional<pid_t> pages;
    for (pid_t child : qv::testing::children_of(app.pid)) {
      std::ifstream comm(fmt::format("/proc/{}/comm", child));
      std::string name;
      std::getline(comm, name);
      if (name.starts_with("WebKitWebProces")) pages = child;
    }
    ASSERT_TRUE(pages) << "no web process";
    EXPECT_EQ(only_settings(environment_of(*pages)), c.pages);
    std::ifstream in(opened);
    std::map<std::string, std::string> program_env;
    for (std::string line; std::getline(in, line);)
      if (auto eq = line.find('='); eq != std::string::npos) program_env[line.substr(0, eq)] = line.substr(eq + 1);
    EXPECT_EQ(only_settings(program_env), c.programs);
    stop(app);
  }
}

}  // namespace
