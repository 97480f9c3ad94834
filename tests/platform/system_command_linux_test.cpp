// The macOS tools as the Linux build answers them, on a display of the
// test's own (Xvfb runs no window manager, so the test sets the hints a
// window manager would): the active window's application class, a PNG of
// the whole screen, and the espeak-ng call that stands in for `say`.
#include "platform/linux/desktop_tools.hpp"
#include "platform/system_command.hpp"
#include "src/ai_chat.hpp"
#include "src/tools.hpp"
#include "tests/support/fixtures.hpp"
#include "tests/support/loopback.hpp"
#include "tests/support/pulse_server.hpp"
#include "tests/support/x_display.hpp"

#include <gtest/gtest.h>
#include <png.h>
#include <sodium.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <optional>
#include <sstream>
#include <thread>

// Last: Xlib's macros (None, Bool) would clash with gtest's names.
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>

namespace fs = std::filesystem;

extern char** environ;
namespace sc = platform::system_command;

namespace {

using qv::testing::EnvVar;

// A client of the test's own: windows, WM_CLASS and the root's
// _NET_ACTIVE_WINDOW, as a window manager and a program would set them.
class Desktop : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { qv::testing::XDisplay::shared(); }

  void SetUp() override {
    dpy_ = XOpenDisplay(nullptr);
    ASSERT_NE(dpy_, nullptr);
    active_ = XInternAtom(dpy_, "_NET_ACTIVE_WINDOW", False);
  }
  void TearDown() override {
    if (!dpy_) return;
    XDeleteProperty(dpy_, DefaultRootWindow(dpy_), active_);
    XCloseDisplay(dpy_);
  }

  Window window(int x, int y, unsigned w, unsigned h, unsigned long rgb, const char* res_class = nullptr) {
    Window win = XCreateSimpleWindow(dpy_, DefaultRootWindow(dpy_), x, y, w, h, 0, 0, rgb);
    if (res_class) {
      XClassHint hint{const_cast<char*>("qv-test-program"), const_cast<char*>(res_class)};
      XSetClassHint(dpy_, win, &hint);
    }
    XMapRaised(dpy_, win);
    XSync(dpy_, False);
    return win;
  }

  void set_active(Window win) {
    unsigned long value = win;
    XChangeProperty(dpy_, DefaultRootWindow(dpy_), active_, XA_WINDOW, 32, PropModeReplace,
                    reinterpret_cast<unsigned char*>(&value), 1);
    XSync(dpy_, False);
  }

  Display* dpy_ = nullptr;
  Atom active_ = None;
};

std::string decode_base64(const std::string& text) {
  std::string bytes(text.size(), '\0');
  std::size_t len = 0;
  if (sodium_base642bin(reinterpret_cast<unsigned char*>(bytes.data()), bytes.size(), text.data(), text.size(),
                        nullptr, &len, nullptr, sodium_base64_VARIANT_ORIGINAL) != 0)
    return {};
  bytes.resize(len);
  return bytes;
}

struct Decoded {
  unsigned width = 0, height = 0;
  std::vector<unsigned char> rgb;
  std::array<unsigned char, 3> at(unsigned x, unsigned y) const {
    const auto* p = &rgb[(std::size_t(y) * width + x) * 3];
    return {p[0], p[1], p[2]};
  }
};

// An independent read of the PNG (libpng's reader).
std::optional<Decoded> decode_png(const std::string& bytes) {
  png_image image{};
  image.version = PNG_IMAGE_VERSION;
  if (!png_image_begin_read_from_memory(&image, bytes.data(), bytes.size())) return std::nullopt;
  image.format = PNG_FORMAT_RGB;
  Decoded d{image.width, image.height, std::vector<unsigned char>(PNG_IMAGE_SIZE(image))};
  if (!png_image_finish_read(&image, nullptr, d.rgb.data(), 0, nullptr)) return std::nullopt;
  return d;
}

}  // namespace

TEST_F(Desktop, TheActiveAppIsTheClassOfTheActiveWindow) {
  Window named = window(0, 0, 10, 10, 0, "QvTestProgram");
  Window latin1 = window(0, 0, 10, 10, 0, "Caf\xe9");
  Window unnamed = window(0, 0, 10, 10, 0);
  Window gone = window(0, 0, 10, 10, 0, "Gone");
  XDestroyWindow(dpy_, gone);
  XSync(dpy_, False);

  struct Case {
    const char* what;
    std::optional<Window> active;  // nullopt: no _NET_ACTIVE_WINDOW at all
    std::expected<std::string, std::string> result;
  };
  const Case cases[] = {
      {"a window with a class", named, "QvTestProgram"},
      {"a Latin-1 class", latin1, "Café"},
      {"no hint", std::nullopt, std::unexpected("Failed to get active app: osascript error: No window is active")},
      {"the hint names none", Window(0), std::unexpected("Failed to get active app: osascript error: No window is active")},
      {"a window without WM_CLASS", unnamed,
       std::unexpected("Failed to get active app: osascript error: The active window names no application")},
      {"a window that has gone", gone,
       std::unexpected("Failed to get active app: osascript error: The active window names no application")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    if (c.active)
      set_active(*c.active);
    else
      XDeleteProperty(dpy_, DefaultRootWindow(dpy_), active_), XSync(dpy_, False);
    EXPECT_EQ(tools::get_active_app(), c.result);
  }
}

TEST_F(Desktop, WithoutADisplayTheToolsFailWithTheirMessages) {
  EnvVar no_display("DISPLAY", ":4095");
  EXPECT_EQ(tools::get_active_app(),
            std::unexpected(std::string("Failed to get active app: osascript error: Cannot open the X display :4095")));
  // The screenshot's tool error is not trimmed: the line break stays.
  EXPECT_EQ(tools::take_screenshot_cmd(),
            std::unexpected(std::string("Screenshot failed: screencapture error: Cannot open the X display :4095\n")));
}

TEST(HungServer, TheXWorkGivesUpAtItsBound) {
  // A loopback "X server" that takes connections and never answers.
  const auto loopback = qv::testing::listen_on_loopback(8);
  const int listener = loopback.fd;
  ASSERT_GE(listener, 0);  // made, bound and listening
  const int port = loopback.port;
  ASSERT_GT(port, 6000);  // display N listens on 6000 + N
  const std::string display_name = "127.0.0.1:" + std::to_string(port - 6000);
  EnvVar display("DISPLAY", display_name);
  qv::testing::TempDir tmp("qv-shot");
  const std::string late = "The X server did not answer in time";
  EXPECT_EQ(sc::linux_backend::active_app_name(std::chrono::milliseconds(50)), std::unexpected(late));
  EXPECT_EQ(sc::linux_backend::capture_screen_png(tmp / "shot.png", std::chrono::milliseconds(50)),
            std::unexpected(late));
  // The waiting connections are refused now. The next call of each tool
  // waits for the piece still running and then fails at once on its own:
  // the tools work again, and no thread of theirs is still inside Xlib when
  // this program ends (Xlib's locks go at exit, under such a thread).
  ::close(listener);
  const std::string refused = "Cannot open the X display " + display_name;
  EXPECT_EQ(sc::linux_backend::active_app_name(std::chrono::seconds(60)), std::unexpected(refused));
  EXPECT_EQ(sc::linux_backend::capture_screen_png(tmp / "shot.png", std::chrono::seconds(60)),
            std::unexpected(refused));
}

TEST_F(Desktop, TheScreenshotIsAPngOfTheWholeScreen) {
  qv::testing::TempDir tmp("qv-shot");
  EnvVar tmpdir("TMPDIR", tmp.path().string());
  window(100, 50, 40, 30, 0xff0000);   // red
  window(300, 200, 40, 30, 0x00ff00);  // green
  window(1240, 770, 40, 30, 0x0000ff);  // blue, in the far corner

  auto shot = tools::take_screenshot_cmd();
  ASSERT_TRUE(shot) << shot.error();
  auto png = decode_png(decode_base64(*shot));
  ASSERT_TRUE(png);
  const Screen* screen = DefaultScreenOfDisplay(dpy_);
  EXPECT_EQ(png->width, unsigned(WidthOfScreen(screen)));
  EXPECT_EQ(png->height, unsigned(HeightOfScreen(screen)));
  using Rgb = std::array<unsigned char, 3>;
  EXPECT_EQ(png->at(120, 60), (Rgb{255, 0, 0}));
  EXPECT_EQ(png->at(320, 215), (Rgb{0, 255, 0}));
  EXPECT_EQ(png->at(1279, 799), (Rgb{0, 0, 255}));
  // Nothing is left in the temporary folder, neither the file nor a part.
  EXPECT_TRUE(fs::is_empty(tmp.path()));
}

TEST(ScreenPng, AFileThatCannotBeWrittenIsTheToolsErrorAndLeavesNoPart) {
  qv::testing::XDisplay::shared();
  qv::testing::TempDir tmp("qv-shot");
  // A folder where the file should go: the rename cannot replace it (even as root).
  const fs::path path = tmp / "shot.png";
  fs::create_directory(path);
  EXPECT_EQ(sc::linux_backend::capture_screen_png(path),
            std::unexpected("Cannot write " + path.string() + ": Is a directory"));
  EXPECT_EQ(std::distance(fs::directory_iterator(tmp.path()), fs::directory_iterator()), 1);
}

TEST(ScreenPng, WhatAnotherUserMadeInTheTemporaryFolderDoesNotStopTheScreenshot) {
  qv::testing::XDisplay::shared();
  qv::testing::TempDir tmp("qv-shot");
  ::chmod(tmp.path().c_str(), 01777);  // shared, as /tmp is
  EnvVar tmpdir("TMPDIR", tmp.path().string());
  const fs::path victim = tmp / "victim";
  std::ofstream(victim) << "someone's file";
  const fs::path name = tmp / "quorvelin_screenshot.png";
  struct Case {
    const char* what;
    std::function<void()> make;
  };
  const Case cases[] = {
      // A folder blocks the rename even for root.
      {"a folder", [&] { fs::create_directory(name); }},
      {"a link to another file", [&] { fs::create_symlink(victim, name); }},
      {"a file", [&] { std::ofstream(name) << "theirs"; }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove_all(name);
    c.make();
    ::lchown(name.c_str(), 65534, 65534);  // nobody's
    const auto kind = fs::symlink_status(name).type();
    auto shot = tools::take_screenshot_cmd();
    ASSERT_TRUE(shot) << shot.error();
    EXPECT_TRUE(decode_png(decode_base64(*shot)));
    EXPECT_EQ(fs::symlink_status(name).type(), kind);  // left as it was
    std::ifstream in(victim);
    std::stringstream got;
    got << in.rdbuf();
    EXPECT_EQ(got.str(), "someone's file");
    // Only what was there before is left.
    EXPECT_EQ(std::distance(fs::directory_iterator(tmp.path()), fs::directory_iterator()), 2);
  }
}

// The threads of this process named `name`.
int threads_named(const std::string& name) {
  int n = 0;
  for (const auto& task : fs::directory_iterator("/proc/self/task")) {
    std::ifstream in(task.path() / "comm");
    std::string comm;
    std::getline(in, comm);
    n += comm == name;
  }
  return n;
}

TEST(SlowServer, AScreenshotGivenUpOnWritesNothingAndCapturesNeverOverlap) {
  // A server of the test's own that it stops: connections are taken into
  // its queue and nothing is answered until it goes on.
  qv::testing::XDisplay slow;
  qv::testing::TempDir tmp("qv-shot");
  ASSERT_EQ(::kill(slow.pid(), SIGSTOP), 0);
  const std::string late = "The X server did not answer in time";
  using std::chrono::milliseconds;
  EXPECT_EQ(sc::linux_backend::capture_screen_png(tmp / "first.png", milliseconds(200)), std::unexpected(late));
  EXPECT_EQ(sc::linux_backend::capture_screen_png(tmp / "second.png", milliseconds(200)), std::unexpected(late));
  EXPECT_EQ(sc::linux_backend::active_app_name(milliseconds(200)), std::unexpected(late));
  EXPECT_EQ(sc::linux_backend::active_app_name(milliseconds(200)), std::unexpected(late));
  // The second call of each waited for the first's work and started none.
  EXPECT_EQ(threads_named("qv-x-screenshot"), 1);
  EXPECT_EQ(threads_named("qv-x-active-app"), 1);
  ASSERT_EQ(::kill(slow.pid(), SIGCONT), 0);
  // This one begins once the first capture is over, and only it writes.
  auto third = sc::linux_backend::capture_screen_png(tmp / "third.png", std::chrono::seconds(60));
  ASSERT_TRUE(third) << third.error();
  std::vector<std::string> files;
  for (const auto& e : fs::directory_iterator(tmp.path())) files.push_back(e.path().filename().string());
  EXPECT_EQ(files, std::vector<std::string>{"third.png"});
}

TEST(ScreenPng, ANewCaptureReplacesAFileLeftBehind) {
  qv::testing::XDisplay::shared();
  qv::testing::TempDir tmp("qv-shot");
  const fs::path file = tmp / "shot.png";
  std::ofstream(file) << "an old capture that is longer than nothing at all";
  ASSERT_TRUE(sc::linux_backend::capture_screen_png(file));
  std::ifstream in(file, std::ios::binary);
  std::stringstream bytes;
  bytes << in.rdbuf();
  auto png = decode_png(bytes.str());
  ASSERT_TRUE(png);
  EXPECT_EQ(png->width, 1280u);
  struct stat st {};
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);  // a screenshot is private
}

TEST(SpeechLinux, SayBecomesEspeakWithAnEnglishVoiceAndTheTextOnStandardInput) {
  struct Case {
    std::string voice;
    std::vector<std::string> espeak_args;
  };
  const Case cases[] = {
      {"Samantha", {"-v", "en-us+f3", "--stdin"}},
      {"Alex", {"-v", "en-us", "--stdin"}},
      {"Daniel", {"-v", "en-gb", "--stdin"}},
      {"Karen", {"-v", "en-gb+f3", "--stdin"}},
      {"Moira", {"-v", "en-gb-scotland+f3", "--stdin"}},
      {"Tessa", {"-v", "en-gb-x-rp+f3", "--stdin"}},
      {"daniel", {"-v", "en-gb", "--stdin"}},
      {"Zarvox", {"--stdin"}},  // no counterpart: espeak-ng's default voice
      {"", {"--stdin"}},
      {"-w/tmp/x.wav", {"--stdin"}},  // a voice that looks like an option is never passed on
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.voice);
    auto call = sc::translate("say", {"-v", c.voice, "--help -v de"});
    ASSERT_TRUE(std::holds_alternative<sc::Invocation>(call));
    EXPECT_EQ(std::get<sc::Invocation>(call), (sc::Invocation{"espeak-ng", c.espeak_args, "--help -v de"}));
  }
}

TEST(SpeechLinux, SpeakTextHandsEspeakTheWholeTextOnStandardInput) {
  qv::testing::TempDir bin("qv-espeak");
  qv::testing::PathPrepend on_path(bin.path());
  const fs::path args_log = bin / "args.log", input_log = bin / "stdin.log";
  {
    // Records its arguments and its standard input, each file appearing whole.
    std::ofstream script(bin / "espeak-ng");
    script << "#!/bin/sh\nfor a in \"$@\"; do printf '%s\\n' \"$a\"; done > '" << args_log.string()
           << ".part'\ncat > '" << input_log.string() << ".part'\nmv '" << input_log.string() << ".part' '"
           << input_log.string() << "'\nmv '" << args_log.string() << ".part' '" << args_log.string() << "'\n";
  }
  fs::permissions(bin / "espeak-ng", fs::perms::owner_all);
  // Above one argument's 128 KiB, in lines, beginning like an option.
  std::string text = "-n starts like an option\n";
  while (text.size() < 200 * 1024) text += "A sentence of a long text to be read aloud, line " + std::to_string(text.size()) + ".\n";
  struct Case {
    const char* what;
    std::string text;
  };
  const Case cases[] = {{"200 KiB", text}, {"empty", ""}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove(args_log);
    fs::remove(input_log);
    ai_chat::speak_text_cmd(c.text, std::nullopt);
    // The speech runs on a thread of its own; the fake's logs appear whole.
    for (int i = 0; i < 1000 && !fs::exists(args_log); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    auto read = [](const fs::path& p) {
      std::ifstream in(p, std::ios::binary);
      std::stringstream got;
      got << in.rdbuf();
      return got.str();
    };
    EXPECT_EQ(read(args_log), "-v\nen-us+f3\n--stdin\n");
    EXPECT_TRUE(read(input_log) == c.text) << read(input_log).size() << " bytes read of " << c.text.size();
  }
}

TEST(SpeechLinux, OtherToolCallsRunByTheirOwnNames) {
  auto other = sc::translate("osascript", {"-e", "display dialog \"hi\""});
  ASSERT_TRUE(std::holds_alternative<sc::Invocation>(other));
  EXPECT_EQ(std::get<sc::Invocation>(other).program, "osascript");
  auto run = sc::run("screencapture", {"-c"});
  ASSERT_FALSE(run);
  EXPECT_EQ(run.error().kind, platform::process::SpawnErrorKind::NotFound);
}

TEST(SpeechLinux, SayIsHeardOnTheSoundServer) {
  using qv::testing::have_program;
  if (!have_program("pulseaudio") || !have_program("pactl") || !have_program("parec") || !have_program("espeak-ng"))
    GTEST_SKIP() << "PulseAudio or espeak-ng is not installed";
  qv::testing::PulseServer pulse;
  ASSERT_TRUE(pulse.ready()) << "the PulseAudio server did not come up";
  // Record what the null sink plays, from its monitor.
  qv::testing::SinkRecorder recorder(pulse.dir() / "heard.raw");
  // Readiness: the recording stream exists before the speech starts.
  bool recording = false;
  for (int i = 0; i < 200 && !recording; ++i) {
    recording = recorder.recording();
    if (!recording) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  ASSERT_TRUE(recording);

  auto spoken = sc::run("say", {"-v", "Samantha", "Testing one two three"});
  ASSERT_TRUE(spoken);
  EXPECT_TRUE(spoken->success()) << spoken->stderr_bytes;

  // The monitor's data reaches the file a little after the speech ends.
  int loudest = 0;
  for (int i = 0; i < 200 && loudest < 1000; ++i) {
    loudest = recorder.loudest();
    if (loudest < 1000) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  EXPECT_GE(loudest, 1000) << "no speech reached the sound server";
}
