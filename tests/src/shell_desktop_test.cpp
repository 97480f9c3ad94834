// The assembled application on a private desktop (Xvfb, a compositor, its
// own session bus and folders) with the gtk host and the Linux backends,
// driven through its real pages: the desktop tools, the grammar monitor
// from a selection to the island's page, and launch at login from the
// settings switch to a started application.

#include "src/auth.hpp"
#include "src/config.hpp"
#include "src/grammar_monitor.hpp"
#include "src/product.hpp"
#include "src/windows.hpp"
#include "tests/support/desktop_session.hpp"
#include "tests/support/desktop_shell.hpp"
#include "tests/support/fixtures.hpp"
#include "tests/support/pulse_server.hpp"

#include <gio/gdesktopappinfo.h>
#include <gtest/gtest.h>
#include <png.h>
#include <sodium.h>

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using qv::testing::DesktopSession;
using qv::testing::DesktopShell;
using qv::testing::wait_for;

DesktopSession& desktop() { return DesktopSession::shared(); }

#define REQUIRE_DESKTOP()                                            \
  if (!desktop().error().empty()) GTEST_SKIP() << desktop().error(); \
  static_assert(true)

config::Settings settings_with(std::function<void(config::Settings&)> change) {
  config::Settings s;
  change(s);
  return s;
}

// A window of the test's own, as another program would map it: a class in
// WM_CLASS, a colour, and (set_active) named in the root's
// _NET_ACTIVE_WINDOW as a window manager would (Xvfb runs none).
class TestWindow {
 public:
  TestWindow(int x, int y, unsigned w, unsigned h, unsigned long rgb, const char* res_class) {
    dpy_ = XOpenDisplay(nullptr);
    if (!dpy_) return;
    win_ = XCreateSimpleWindow(dpy_, DefaultRootWindow(dpy_), x, y, w, h, 0, 0, rgb);
    XClassHint hint{const_cast<char*>("shell-desktop-test"), const_cast<char*>(res_class)};
    XSetClassHint(dpy_, win_, &hint);
    XMapRaised(dpy_, win_);
    XSync(dpy_, False);
  }
  ~TestWindow() {
    if (!dpy_) return;
    XDeleteProperty(dpy_, DefaultRootWindow(dpy_), XInternAtom(dpy_, "_NET_ACTIVE_WINDOW", False));
    XDestroyWindow(dpy_, win_);
    XCloseDisplay(dpy_);
  }
  bool ok() const { return dpy_ != nullptr; }
  void set_active() {
    unsigned long value = win_;
    XChangeProperty(dpy_, DefaultRootWindow(dpy_), XInternAtom(dpy_, "_NET_ACTIVE_WINDOW", False), XA_WINDOW, 32,
                    PropModeReplace, reinterpret_cast<unsigned char*>(&value), 1);
    XSync(dpy_, False);
  }
  // Whether the server has drawn the window (a compositor may lag the map).
  bool viewable() {
    XWindowAttributes a{};
    return XGetWindowAttributes(dpy_, win_, &a) && a.map_state == IsViewable;
  }
  std::pair<int, int> screen_size() const {
    return {DisplayWidth(dpy_, DefaultScreen(dpy_)), DisplayHeight(dpy_, DefaultScreen(dpy_))};
  }

 private:
  Display* dpy_ = nullptr;
  Window win_ = 0;
};

std::string decode_base64(const std::string& text) {
  std::string bytes(text.size(), '\0');
  std::size_t len = 0;
  if (sodium_base642bin(reinterpret_cast<unsigned char*>(bytes.data()), bytes.size(), text.data(), text.size(), nullptr,
                        &len, nullptr, sodium_base64_VARIANT_ORIGINAL) != 0)
    return {};
  bytes.resize(len);
  return bytes;
}

struct Picture {
  unsigned width = 0, height = 0;
  std::vector<unsigned char> rgb;
  std::array<int, 3> at(unsigned x, unsigned y) const {
    const auto* p = &rgb[(std::size_t(y) * width + x) * 3];
    return {p[0], p[1], p[2]};
  }
};

// An independent read of the PNG: libpng's own reader.
std::optional<Picture> decode_png(const std::string& bytes) {
  png_image image{};
  image.version = PNG_IMAGE_VERSION;
  if (!png_image_begin_read_from_memory(&image, bytes.data(), bytes.size())) return std::nullopt;
  image.format = PNG_FORMAT_RGB;
  Picture p{image.width, image.height, std::vector<unsigned char>(PNG_IMAGE_SIZE(image))};
  if (!png_image_finish_read(&image, nullptr, p.rgb.data(), 0, nullptr)) return std::nullopt;
  return p;
}

// Ends a child with SIGTERM and returns its wait status (nullopt: still running after 60 s).
std::optional<int> terminate(pid_t pid) {
  kill(pid, SIGTERM);
  return qv::testing::wait_child(pid, 60s);
}

std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// The windows of this process titled "Quorvelin" or "Quorvelin Island" that are mapped.
std::string our_windows() {
  std::string out;
  for (const char* title : {"^Quorvelin$", "^Quorvelin Island$"})
    out += qv::testing::run_tool(
               "xdotool", {"search", "--all", "--onlyvisible", "--pid", std::to_string(getpid()), "--name", title})
               .out;
  return out;
}

// Once the loop has ended no window of the application is left on the
// screen, though this process (and its display connection) goes on.
TEST(ShellDesktopLifecycle, NoWindowIsLeftOnTheScreenOnceItEnds) {
  REQUIRE_DESKTOP();
  if (!qv::testing::have_program("xdotool")) GTEST_SKIP() << "xdotool is not installed";
  {
    DesktopShell shell;
    ASSERT_EQ(shell.failure(), "");
    ASSERT_TRUE(wait_for([] { return !our_windows().empty(); }, 60s)) << "the float window never appeared";
    // Signed in before: no sign-in page was opened.
    EXPECT_TRUE(shell.opened().empty());
  }
  EXPECT_EQ(our_windows(), "");
}

// Never signed in: the set-up routine opens the sign-in page once, through
// the desktop's opener.
TEST(ShellDesktopLifecycle, SignedOutTheSignInPageOpensOnceThroughXdgOpen) {
  REQUIRE_DESKTOP();
  DesktopShell shell({.marker = false});
  ASSERT_EQ(shell.failure(), "");
  EXPECT_TRUE(wait_for([&] { return !shell.opened().empty(); }, 60s)) << "xdg-open was never started";
  EXPECT_EQ(shell.opened(), (std::vector<std::string>{product::sign_in_url()}));
}

// ---- the tools ----

TEST(ShellDesktopTools, GetActiveAppNamesTheClassOfTheActiveWindow) {
  REQUIRE_DESKTOP();
  DesktopShell shell;
  ASSERT_EQ(shell.failure(), "");
  ASSERT_TRUE(shell.page_ready("island"));
  TestWindow window(40, 40, 60, 60, 0x00ff00, "QvShellDesktopTest");
  ASSERT_TRUE(window.ok());

  // No active window yet: the tool's own failure text reaches the page.
  fw::Json none = shell.invoke("island", "get_active_app");
  ASSERT_TRUE(none.is_object()) << "no answer";
  EXPECT_EQ(none,
            (fw::Json{{"ok", false}, {"error", "Failed to get active app: osascript error: No window is active"}}));

  window.set_active();
  EXPECT_EQ(shell.invoke("island", "get_active_app"), (fw::Json{{"ok", true}, {"value", "QvShellDesktopTest"}}));
}

TEST(ShellDesktopTools, TakeScreenshotReturnsAPngOfTheWholeScreen) {
  REQUIRE_DESKTOP();
  DesktopShell shell;
  ASSERT_EQ(shell.failure(), "");
  ASSERT_TRUE(shell.page_ready("island"));
  // A red patch the capture must show where it is.
  TestWindow patch(200, 150, 80, 60, 0xff0000, "QvPatch");
  ASSERT_TRUE(patch.ok());
  ASSERT_TRUE(wait_for([&] { return patch.viewable(); }, 30s));
  const auto [width, height] = patch.screen_size();

  // The compositor may draw the patch a frame after it is mapped.
  std::optional<Picture> picture;
  std::array<int, 3> centre{};
  ASSERT_TRUE(wait_for(
      [&] {
        fw::Json shot = shell.invoke("island", "take_screenshot_cmd");
        if (!shot.is_object() || !shot.value("ok", false)) {
          ADD_FAILURE() << shot.dump();
          return true;
        }
        picture = decode_png(decode_base64(shot["value"].get<std::string>()));
        if (!picture) return true;
        centre = picture->at(240, 180);
        return centre == std::array<int, 3>{255, 0, 0};
      },
      30s))
      << "the red patch never showed in a capture";
  ASSERT_TRUE(picture) << "the answer is not a PNG in standard base64";
  EXPECT_EQ(picture->width, unsigned(width));
  EXPECT_EQ(picture->height, unsigned(height));
  EXPECT_EQ(centre, (std::array<int, 3>{255, 0, 0}));
  // Each capture's folder is removed once its file has been read.
  for (const auto& e : fs::directory_iterator(fs::temp_directory_path()))
    EXPECT_FALSE(e.path().filename().string().starts_with("quorvelin-screenshot-")) << e.path();
}

TEST(ShellDesktopTools, SpeakTextIsHeardOnTheSoundServer) {
  REQUIRE_DESKTOP();
  using qv::testing::have_program;
  if (!have_program("pulseaudio") || !have_program("pactl") || !have_program("parec") || !have_program("espeak-ng"))
    GTEST_SKIP() << "PulseAudio or espeak-ng is not installed";
  // Before the application: the server's environment is then the application's.
  qv::testing::PulseServer pulse;
  ASSERT_TRUE(pulse.ready()) << "the PulseAudio server did not come up";
  DesktopShell shell;
  ASSERT_EQ(shell.failure(), "");
  ASSERT_TRUE(shell.page_ready("island"));
  qv::testing::SinkRecorder recorder(pulse.dir() / "heard.raw");
  ASSERT_TRUE(wait_for([&] { return recorder.recording(); }, 30s)) << "parec did not start recording";
  ASSERT_LT(recorder.loudest(), 1000) << "the sink was not silent before the speech";

  // It answers at once; the speech follows.
  EXPECT_EQ(shell.invoke("island", "speak_text_cmd", {{"text", "Testing one two three"}, {"voice", nullptr}}),
            (fw::Json{{"ok", true}, {"value", nullptr}}));
  EXPECT_TRUE(wait_for([&] { return recorder.loudest() >= 1000; }, 60s)) << "no speech reached the null sink";
  // The speech ends by itself, before the sound server goes: a speaker left
  // talking to a server that has gone makes its runtime folder anew while
  // the server's folders are being removed.
  EXPECT_TRUE(qv::testing::none_left_of(getpid(), {"espeak"})) << "the speech did not end";
}

// ---- the grammar monitor ----

// A program of the test's own owning PRIMARY with `text`, as a selection
// in another application does; ended with the object.
class PrimaryOwner {
 public:
  PrimaryOwner(const fs::path& scratch, const std::string& text) {
    const fs::path file = scratch / "selection.txt";
    std::ofstream(file, std::ios::binary) << text;
    pid_ = qv::testing::spawn_child({"xclip", "-quiet", "-selection", "primary", "-i", file.string()}, {}, scratch / "xclip.err");
  }
  ~PrimaryOwner() {
    if (pid_ > 0) terminate(pid_);
  }
  // The server names an owner with this text (xclip has taken the selection).
  bool owning(const std::string& text) const {
    return qv::testing::run_tool("xclip", {"-o", "-selection", "primary"}).out == text;
  }

 private:
  pid_t pid_ = -1;
};

TEST(ShellDesktopGrammar, AStableSelectionReachesTheIslandPageOnce) {
  REQUIRE_DESKTOP();
  if (!qv::testing::have_program("xclip")) GTEST_SKIP() << "xclip is not installed";
  DesktopShell shell({.settings = settings_with([](auto& s) { s.app_mode = "ai_paste"; })});
  ASSERT_EQ(shell.failure(), "");
  ASSERT_TRUE(shell.page_ready("island"));
  ASSERT_TRUE(shell.listen("island", "grammar-check-request"));

  qv::testing::TempDir scratch("qv-grammar");
  const std::string text = "Their going too the store tomorow.";
  PrimaryOwner owner(scratch.path(), "  " + text + "\n");  // the monitor trims it
  ASSERT_TRUE(wait_for([&] { return owner.owning("  " + text + "\n"); }, 30s)) << "xclip did not take PRIMARY";

  // The monitor's clock: its first wait, then one step per poll; each step
  // is done once the monitor sleeps again.
  auto& clock = shell.grammar_clock();
  clock.wait_for_sleeps(1);
  std::size_t sleeps = clock.sleeps_begun();
  auto step = [&](std::chrono::milliseconds d) {
    clock.advance(d);
    clock.wait_for_sleeps(++sleeps);
  };
  // Nothing reached the island page yet: a round trip through its page
  // comes after any event the step may have emitted.
  auto heard_now = [&] {
    (void)shell.evaluate("island", "0");
    return shell.heard("island", "grammar-check-request");
  };
  step(grammar_monitor::kFirstWait);
  step(grammar_monitor::kPollPeriod);  // first seen
  EXPECT_TRUE(heard_now().empty());
  step(grammar_monitor::kPollPeriod);  // seen for 1 s: not yet stable
  EXPECT_TRUE(heard_now().empty());
  step(grammar_monitor::kPollPeriod);  // seen for 2 s: sent
  EXPECT_TRUE(wait_for([&] { return !heard_now().empty(); }, 30s)) << "the island page heard nothing";
  EXPECT_EQ(heard_now(), (std::vector<fw::Json>{text}));

  // Held selected, it is not sent again.
  step(grammar_monitor::kPollPeriod);
  step(grammar_monitor::kPollPeriod);
  EXPECT_EQ(heard_now(), (std::vector<fw::Json>{text}));
}

// ---- the chat click ----

// The float's "Type to AI" before any main panel exists: the panel is made
// then, and its page, loading after the "open-chat-view" sent with it, still
// opens on its chat, as it does for every later click.
TEST(ShellDesktopChat, TheFirstChatClickOpensTheFreshPanelOnItsChat) {
  REQUIRE_DESKTOP();
  DesktopShell shell;
  ASSERT_EQ(shell.failure(), "");
  ASSERT_TRUE(shell.page_ready("float"));
  ASSERT_FALSE(shell.on_main([&] { return shell.handle().get_window("main").has_value(); }));
  EXPECT_EQ(shell.invoke("float", "plugin:event|emit", {{"event", "float-icon-chat-clicked"}}),
            (fw::Json{{"ok", true}, {"value", nullptr}}));
  ASSERT_TRUE(wait_for([&] { return shell.on_main([&] { return shell.handle().get_window("main").has_value(); }); },
                       30s));
  ASSERT_TRUE(shell.page_ready("main"));
  const std::string subview = "document.querySelector('[data-view=main]')?.dataset.subview ?? null";
  // The first sub-view the page shows once it has rendered.
  ASSERT_TRUE(wait_for([&] { return shell.evaluate("main", subview) != "null"; }, 30s));
  EXPECT_TRUE(wait_for([&] { return shell.evaluate("main", subview) == "\"chat\""; }, 30s))
      << "the panel shows " << shell.evaluate("main", subview);
}

// ---- launch at login ----

fs::path autostart_entry() {
  const char* config = std::getenv("XDG_CONFIG_HOME");
  return fs::path(config ? config : "") / "autostart" / "Quorvelin.desktop";
}

// The program the entry's Exec line starts, as GLib's desktop launcher reads it.
std::string entry_program(const fs::path& entry) {
  // GLib's launcher splits Exec by the shell's quoting rules once its field
  // codes are expanded; this entry has none.
  GDesktopAppInfo* info = g_desktop_app_info_new_from_filename(entry.c_str());
  if (!info) return "(not a desktop entry)";
  char* exec = g_desktop_app_info_get_string(info, "Exec");
  g_object_unref(info);
  if (!exec) return "(no Exec)";
  gchar** argv = nullptr;
  std::string program = g_shell_parse_argv(exec, nullptr, &argv, nullptr) ? argv[0] : "(Exec does not parse)";
  g_strfreev(argv);
  g_free(exec);
  return program;
}

TEST(ShellDesktopLaunchAtLogin, TheSettingsSwitchWritesAndRemovesTheAutostartEntry) {
  REQUIRE_DESKTOP();
  DesktopShell shell;
  ASSERT_EQ(shell.failure(), "");
  shell.on_main([&] { lib::show_main_panel(shell.handle()); });
  ASSERT_TRUE(shell.page_ready("main"));
  fw::Json got = shell.invoke("main", "get_settings_cmd");
  ASSERT_TRUE(got.is_object() && got.value("ok", false)) << got.dump();
  fw::Json settings = got["value"];
  ASSERT_EQ(settings["launch_at_login"], false);
  ASSERT_FALSE(fs::exists(autostart_entry()));

  settings["launch_at_login"] = true;
  EXPECT_EQ(shell.invoke("main", "save_settings_cmd", {{"settings", settings}}),
            (fw::Json{{"ok", true}, {"value", nullptr}}));
  ASSERT_TRUE(fs::exists(autostart_entry()));
  // The application runs inside this test program: the entry starts it.
  EXPECT_EQ(entry_program(autostart_entry()), fs::read_symlink("/proc/self/exe").string());

  settings["launch_at_login"] = false;
  EXPECT_EQ(shell.invoke("main", "save_settings_cmd", {{"settings", settings}}),
            (fw::Json{{"ok", true}, {"value", nullptr}}));
  EXPECT_FALSE(fs::exists(autostart_entry()));
  EXPECT_EQ(shell.invoke("main", "get_settings_cmd")["value"]["launch_at_login"], false);
}

// Whether a window titled "Quorvelin" of process `pid` is mapped.
bool float_window_of(pid_t pid) {
  auto found = qv::testing::run_tool(
      "xdotool", {"search", "--all", "--onlyvisible", "--pid", std::to_string(pid), "--name", "^Quorvelin$"});
  return found.status == 0 && !found.out.empty();
}

// Runs a desktop entry as a desktop's autostart does (GLib's launcher, with
// `env` added), its standard error to `err`; the child's pid, -1 on failure.
pid_t launch_entry(const fs::path& entry, const std::map<std::string, std::string>& env, const fs::path& err) {
  GDesktopAppInfo* info = g_desktop_app_info_new_from_filename(entry.c_str());
  if (!info) return -1;
  GAppLaunchContext* context = g_app_launch_context_new();
  for (const auto& [k, v] : env) g_app_launch_context_setenv(context, k.c_str(), v.c_str());
  pid_t pid = -1;
  GError* error = nullptr;
  const int err_fd = open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  gboolean ok = g_desktop_app_info_launch_uris_as_manager_with_fds(
      info, nullptr, context, GSpawnFlags(G_SPAWN_SEARCH_PATH | G_SPAWN_DO_NOT_REAP_CHILD), nullptr, nullptr,
      [](GDesktopAppInfo*, GPid child, gpointer data) { *static_cast<pid_t*>(data) = child; }, &pid, -1, -1, err_fd,
      &error);
  if (err_fd >= 0) close(err_fd);
  if (!ok) {
    std::ofstream(err, std::ios::app) << "launch failed: " << (error ? error->message : "?") << "\n";
    if (error) g_error_free(error);
    pid = -1;
  }
  g_object_unref(context);
  g_object_unref(info);
  return pid;
}

// The real executable writes its autostart entry at its start when the
// setting is on; the entry's Exec, run by GLib's desktop launcher in this
// session as a desktop's autostart does, hands over to a running instance
// and ends, and with none running starts the application, whose float
// window appears; SIGTERM ends each instance with exit code 0.
TEST(ShellDesktopLaunchAtLogin, TheAutostartEntryStartsTheApplication) {
  REQUIRE_DESKTOP();
  if (!qv::testing::have_program("xdotool")) GTEST_SKIP() << "xdotool is not installed";
  qv::testing::TempDir user("qv-autostart");
  const std::map<std::string, std::string> env = {
      {"HOME", user.path().string()},
      {"XDG_CONFIG_HOME", (user / "config").string()},
      {"XDG_DATA_HOME", (user / "data").string()},
      {"XDG_CACHE_HOME", (user / "cache").string()},
      // The executable's own update check (its pages ask as they start)
      // goes to a closed loopback proxy; loopback itself stays direct.
      {"https_proxy", "http://127.0.0.1:1"},
      {"HTTPS_PROXY", "http://127.0.0.1:1"},
      {"http_proxy", "http://127.0.0.1:1"},
      {"no_proxy", "127.0.0.1,localhost"},
  };
  {
    // That user's settings and sign-in marker, written where the application reads them.
    qv::testing::EnvVar data("XDG_DATA_HOME", env.at("XDG_DATA_HOME"));
    ASSERT_TRUE(config::save_settings(settings_with([](auto& s) {
      s.launch_at_login = true;
      s.api_url = "http://127.0.0.1:1";
    })));
    auto marker = auth::auth_marker_path();
    ASSERT_TRUE(marker);
    std::ofstream(*marker) << "";
  }
  // No browser may start: the application's opener does nothing.
  qv::testing::TempDir bin("qv-autostart-bin");
  std::ofstream(bin / "xdg-open") << "#!/bin/sh\nexit 0\n";
  fs::permissions(bin / "xdg-open", fs::perms::owner_all);
  qv::testing::PathPrepend path(bin.path());

  const fs::path entry = user / "config" / "autostart" / "Quorvelin.desktop";
  pid_t first = qv::testing::spawn_child({QV_QUORVELIN_EXE}, env, user / "first.err");
  ASSERT_GT(first, 0);
  EXPECT_TRUE(wait_for([&] { return fs::exists(entry); }, 60s)) << read_file(user / "first.err");
  auto status = terminate(first);
  ASSERT_TRUE(status) << "the first start did not end on SIGTERM";
  EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << read_file(user / "first.err");
  ASSERT_TRUE(fs::exists(entry));
  EXPECT_EQ(entry_program(entry), fs::canonical(QV_QUORVELIN_EXE).string());

  // Started with the entry's Exec while an instance runs: it hands over to
  // that instance and ends at once.
  pid_t first_again = qv::testing::spawn_child({QV_QUORVELIN_EXE}, env, user / "first.err");
  ASSERT_GT(first_again, 0);
  ASSERT_TRUE(wait_for([&] { return float_window_of(first_again); }, 60s)) << read_file(user / "first.err");
  pid_t second = launch_entry(entry, env, user / "second.err");
  ASSERT_GT(second, 0) << read_file(user / "second.err");
  status = qv::testing::wait_child(second, 60s);
  ASSERT_TRUE(status) << "the second start did not hand over and end";
  EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << read_file(user / "second.err");
  EXPECT_EQ(kill(first_again, 0), 0) << "the running instance ended";
  status = terminate(first_again);
  ASSERT_TRUE(status);
  EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0);

  // With none running, it is the application: its float window appears.
  pid_t launched = launch_entry(entry, env, user / "launched.err");
  ASSERT_GT(launched, 0) << read_file(user / "launched.err");
  EXPECT_TRUE(wait_for([&] { return float_window_of(launched); }, 60s))
      << "the float window of the launched application did not appear: " << read_file(user / "launched.err");
  status = terminate(launched);
  ASSERT_TRUE(status) << "the launched application did not end on SIGTERM";
  EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0)
      << "wait status " << *status << ": " << read_file(user / "launched.err");
}

}  // namespace
