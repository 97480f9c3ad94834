// Keystrokes posted through XTest as a focused X client of the test's own
// receives them, under several keyboard layouts; the pointer as the X
// server has it.
#include "platform/cg_event.hpp"
#include "platform/linux/cg_event_linux.hpp"
#include "platform/process.hpp"
#include "tests/support/fixtures.hpp"
#include "tests/support/x_display.hpp"

#include <gtest/gtest.h>

#include <X11/Xlib.h>
#include <X11/keysym.h>
#include <poll.h>

#include <cstdlib>
#include <optional>
#include <thread>

namespace cg = platform::cg_event;

namespace {

constexpr cg::KeyCode kV = 9;

struct KeyEvent {
  bool press;
  unsigned keycode;
  unsigned state;
  KeySym sym;  // first level of the key in the layout the client sees
};

// A focused window that records the key events it receives.
class KeyRecorder {
 public:
  KeyRecorder() {
    dpy_ = XOpenDisplay(nullptr);
    if (!dpy_) throw std::runtime_error("no display");
    win_ = XCreateSimpleWindow(dpy_, DefaultRootWindow(dpy_), 0, 0, 200, 100, 0, 0, 0);
    XSelectInput(dpy_, win_, KeyPressMask | KeyReleaseMask | StructureNotifyMask);
    XMapWindow(dpy_, win_);
    XEvent ev;
    do XNextEvent(dpy_, &ev);
    while (ev.type != MapNotify);
    XSetInputFocus(dpy_, win_, RevertToParent, CurrentTime);
    XSync(dpy_, False);
  }
  ~KeyRecorder() { XCloseDisplay(dpy_); }

  // Key events until one matches `last` (or 10 s pass).
  std::vector<KeyEvent> until(bool press, KeySym sym) {
    std::vector<KeyEvent> out;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (std::chrono::steady_clock::now() < deadline) {
      if (!XPending(dpy_)) {
        pollfd p{ConnectionNumber(dpy_), POLLIN, 0};
        ::poll(&p, 1, 50);
        continue;
      }
      XEvent ev;
      XNextEvent(dpy_, &ev);
      if (ev.type != KeyPress && ev.type != KeyRelease) continue;
      KeyEvent k{ev.type == KeyPress, ev.xkey.keycode, ev.xkey.state, XLookupKeysym(&ev.xkey, 0)};
      out.push_back(k);
      if (k.press == press && k.sym == sym) break;
    }
    return out;
  }

 private:
  Display* dpy_;
  Window win_;
};

void set_layout(const std::string& layout, const std::string& variant) {
  std::vector<std::string> args = {"-layout", layout};
  if (!variant.empty()) args.insert(args.end(), {"-variant", variant});
  auto r = platform::process::run("setxkbmap", args);
  ASSERT_TRUE(r && r->success()) << layout << " " << variant << (r ? r->stderr_bytes : "");
}

void xdotool(const std::vector<std::string>& args) {
  auto r = platform::process::run("xdotool", args);
  ASSERT_TRUE(r && r->success()) << (r ? r->stderr_bytes : "");
}

// Down and up, as the paste posts it.
void post_press(cg::KeyCode key, cg::EventFlags flags) {
  auto source = cg::create_source(cg::SourceState::HidSystem);
  ASSERT_TRUE(source) << source.error().message();
  for (bool down : {true, false}) {
    auto event = cg::create_keyboard_event(*source, key, down);
    ASSERT_TRUE(event) << event.error().message();
    cg::set_flags(*event, flags);
    cg::post(*event, cg::TapLocation::Hid);
  }
}

class CgEventLinux : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { qv::testing::XDisplay::shared(); }
  void SetUp() override { cg::linux_backend::set_release_wait(std::chrono::seconds(1)); }
  void TearDown() override { set_layout("us", ""); }
};

struct LayoutCase {
  const char* layout;
  const char* variant;
  cg::KeyCode key;
  KeySym types;                       // the character of that US position
  std::optional<unsigned> x_keycode;  // where the layout puts it, when fixed
};

}  // namespace

TEST_F(CgEventLinux, CommandKeysArriveAsControlWithTheKeyOfTheSameCharacter) {
  const LayoutCase cases[] = {
      {"us", "", kV, XK_v, 55},
      {"us", "dvorak", kV, XK_v, 60},  // v sits where the US layout has "."
      {"us", "dvorak", 8, XK_c, 31},
      {"fr", "", 0, XK_a, 24},  // AZERTY: a where the US layout has q
      {"fr", "", kV, XK_v, 55},
      {"de", "", 16, XK_y, 52},  // QWERTZ: y and z swapped
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.layout) + " " + c.variant + " key " + std::to_string(c.key));
    set_layout(c.layout, c.variant);
    KeyRecorder app;
    post_press(c.key, cg::kFlagMaskCommand);
    auto events = app.until(false, XK_Control_L);
    ASSERT_EQ(events.size(), 4u);
    EXPECT_TRUE(events[0].press);
    EXPECT_EQ(events[0].sym, XK_Control_L);
    EXPECT_TRUE(events[1].press);
    EXPECT_EQ(events[1].sym, c.types);
    EXPECT_TRUE(events[1].state & ControlMask);
    EXPECT_FALSE(events[1].state & (ShiftMask | Mod1Mask));
    if (c.x_keycode) {
      EXPECT_EQ(events[1].keycode, *c.x_keycode);
    }
    EXPECT_FALSE(events[2].press);
    EXPECT_EQ(events[2].keycode, events[1].keycode);
    EXPECT_FALSE(events[3].press);
  }
}

TEST_F(CgEventLinux, ALayoutWithoutTheCharacterGetsTheKeyAtItsUsPosition) {
  set_layout("ru", "");  // Cyrillic only: no key types a Latin v
  KeyRecorder app;
  post_press(kV, cg::kFlagMaskCommand);
  auto events = app.until(false, XK_Control_L);
  ASSERT_EQ(events.size(), 4u);
  EXPECT_EQ(events[1].keycode, 55u);
  EXPECT_TRUE(events[1].state & ControlMask);
}

TEST_F(CgEventLinux, EachModifierFlagHoldsItsKey) {
  KeyRecorder app;
  post_press(kV, cg::kFlagMaskShift | cg::kFlagMaskAlternate);
  auto events = app.until(false, XK_Shift_L);
  ASSERT_EQ(events.size(), 6u);
  EXPECT_EQ(events[2].sym, XK_v);
  EXPECT_EQ(events[2].state & (ShiftMask | Mod1Mask | ControlMask), unsigned(ShiftMask | Mod1Mask));
}

TEST_F(CgEventLinux, TheKeyIsPostedOnlyAfterTheHeldKeysAreReleased) {
  KeyRecorder app;
  xdotool({"keydown", "a"});
  std::thread paste([] { post_press(kV, cg::kFlagMaskCommand); });
  xdotool({"keyup", "a"});
  paste.join();
  auto events = app.until(false, XK_Control_L);
  ASSERT_GE(events.size(), 6u);
  EXPECT_TRUE(events[0].press && events[0].sym == XK_a);
  EXPECT_TRUE(!events[1].press && events[1].sym == XK_a) << "our Control came before the user's key went up";
  EXPECT_EQ(events[2].sym, XK_Control_L);
}

TEST_F(CgEventLinux, AKeyHeldTooLongDelaysThePasteOnlyUpToTheBound) {
  cg::linux_backend::set_release_wait(std::chrono::milliseconds(20));
  KeyRecorder app;
  xdotool({"keydown", "a"});
  post_press(kV, cg::kFlagMaskCommand);
  xdotool({"keyup", "a"});
  auto events = app.until(false, XK_a);
  ASSERT_EQ(events.size(), 6u);
  EXPECT_EQ(events[2].sym, XK_v);
  EXPECT_TRUE(events[2].state & ControlMask);
}

TEST_F(CgEventLinux, AKeyCodeWithoutAKeyIsRefused) {
  auto source = cg::create_source(cg::SourceState::HidSystem);
  ASSERT_TRUE(source);
  auto event = cg::create_keyboard_event(*source, 0x3F, true);  // the Fn key: no X key
  ASSERT_FALSE(event);
  EXPECT_EQ(event.error().message(), "Key code 63 has no key on this desktop");
}

namespace platform::cg_event {
void PrintTo(const Point& p, std::ostream* os) { *os << "(" << p.x << ", " << p.y << ")"; }
}  // namespace platform::cg_event

TEST_F(CgEventLinux, ThePointerIsWhereTheServerHasItInLogicalUnits) {
  // In the units of GDK's monitors: GDK_SCALE when it is set, else the
  // desktop's XSETTINGS scale, as a GNOME desktop at 2x has it.
  xdotool({"mousemove", "321", "123"});
  struct Case {
    const char* what;
    std::optional<std::string> gdk_scale;
    int desktop_scale;  // 0: no XSETTINGS manager
    cg::Point at;
  };
  const Case cases[] = {
      {"no scale anywhere", std::nullopt, 0, {321, 123}},
      {"GDK_SCALE", "2", 0, {160.5, 61.5}},
      {"the desktop's scale", std::nullopt, 2, {160.5, 61.5}},
      {"the desktop's scale at 3", std::nullopt, 3, {107, 41}},
      {"GDK_SCALE comes first", "1", 2, {321, 123}},
      {"a GDK_SCALE that is no number counts 1", "x", 2, {321, 123}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    qv::testing::EnvVar gdk_scale("GDK_SCALE", c.gdk_scale);
    std::optional<qv::testing::XSettingsManager> desktop;
    if (c.desktop_scale) desktop.emplace(c.desktop_scale);
    auto at = cg::pointer_location();
    ASSERT_TRUE(at);
    EXPECT_EQ(*at, c.at);
  }
}

// The process keeps its display connection from one paste to the next.
// When the server goes away nothing ends the process: an event made before
// posts nothing, a source cannot be made (a clear error) and the pointer is
// unknown; once a display is there again, the next paste reaches it.
TEST(CgEventLinuxServerGone, TheConnectionIsOpenedAgainOrTheSourceRefused) {
  std::optional<qv::testing::XDisplay> first(std::in_place);
  auto before = cg::create_source(cg::SourceState::HidSystem);
  ASSERT_TRUE(before);
  auto made_before = cg::create_keyboard_event(*before, kV, true);
  ASSERT_TRUE(made_before);
  {
    KeyRecorder app;
    post_press(kV, cg::kFlagMaskCommand);
    EXPECT_EQ(app.until(false, XK_Control_L).size(), 4u);
  }
  ASSERT_TRUE(cg::pointer_location());

  first.reset();
  {
    // Nothing answers where the process looks for a display now. (Not the
    // gone server's own name: another test's server may take that number as
    // soon as it is free.)
    qv::testing::EnvVar display("DISPLAY", ":1999999");
    auto source = cg::create_source(cg::SourceState::HidSystem);
    ASSERT_FALSE(source);
    EXPECT_EQ(source.error().message(), "No X display with the XTest extension to post keyboard events to");
    EXPECT_FALSE(cg::pointer_location());
    cg::post(*made_before, cg::TapLocation::Hid);

    qv::testing::XDisplay second;
    KeyRecorder app;
    post_press(kV, cg::kFlagMaskCommand);
    auto events = app.until(false, XK_Control_L);
    ASSERT_EQ(events.size(), 4u);
    EXPECT_EQ(events[1].sym, XK_v);
    EXPECT_TRUE(events[1].state & ControlMask);
    EXPECT_TRUE(cg::pointer_location());
  }
}

TEST(CgEventLinuxNoDisplay, WithoutADisplayNothingCanBeMade) {
  const char* display = std::getenv("DISPLAY");
  std::string saved = display ? display : "";
  setenv("DISPLAY", ":1999999", 1);
  auto source = cg::create_source(cg::SourceState::HidSystem);
  auto at = cg::pointer_location();
  if (display)
    setenv("DISPLAY", saved.c_str(), 1);
  else
    unsetenv("DISPLAY");
  EXPECT_FALSE(source);
  EXPECT_FALSE(at);
}
