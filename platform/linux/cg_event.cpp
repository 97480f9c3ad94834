// Keystrokes through the XTest extension and the pointer through the X
// server, both on the process's shared display connection (x_connection.hpp):
// opening a connection for each paste cost milliseconds of the paste. The
// connection follows the keyboard mapping as it changes, so the key codes
// callers give, positions of the US layout, are each posted as the X key
// that produces the same character in the active layout (or, when no key
// does, the key at that US position).
//
// A key-down waits, bounded, until no key is physically held: the user's
// shortcut is still going up when the paste comes, and its keys would
// otherwise join ours (and our keys would reach the shortcut's grab).
#include "platform/cg_event.hpp"
#include "platform/linux/cg_event_linux.hpp"
#include "platform/linux/x_connection.hpp"

#include <X11/XKBlib.h>
#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

namespace platform::cg_event {

namespace {

struct Key {
  KeyCode code;   // ANSI position
  KeySym sym;     // what it types on the US layout
  unsigned x_us;  // the X key code at that position on a US keyboard (evdev)
};

// The positions of the ANSI keyboard that carry characters, Return, Tab,
// Space, Delete and Escape.
constexpr Key kKeys[] = {
    {0, XK_a, 38},          {1, XK_s, 39},         {2, XK_d, 40},          {3, XK_f, 41},
    {4, XK_h, 43},          {5, XK_g, 42},         {6, XK_z, 52},          {7, XK_x, 53},
    {8, XK_c, 54},          {9, XK_v, 55},         {11, XK_b, 56},         {12, XK_q, 24},
    {13, XK_w, 25},         {14, XK_e, 26},        {15, XK_r, 27},         {16, XK_y, 29},
    {17, XK_t, 28},         {18, XK_1, 10},        {19, XK_2, 11},         {20, XK_3, 12},
    {21, XK_4, 13},         {22, XK_6, 15},        {23, XK_5, 14},         {24, XK_equal, 21},
    {25, XK_9, 18},         {26, XK_7, 16},        {27, XK_minus, 20},     {28, XK_8, 17},
    {29, XK_0, 19},         {30, XK_bracketright, 35}, {31, XK_o, 32},     {32, XK_u, 30},
    {33, XK_bracketleft, 34}, {34, XK_i, 31},      {35, XK_p, 33},         {36, XK_Return, 36},
    {37, XK_l, 46},         {38, XK_j, 44},        {39, XK_apostrophe, 48}, {40, XK_k, 45},
    {41, XK_semicolon, 47}, {42, XK_backslash, 51}, {43, XK_comma, 59},    {44, XK_slash, 61},
    {45, XK_n, 57},         {46, XK_m, 58},        {47, XK_period, 60},    {48, XK_Tab, 23},
    {49, XK_space, 65},     {50, XK_grave, 49},    {51, XK_BackSpace, 22}, {53, XK_Escape, 9},
};

const Key* find_key(KeyCode code) {
  for (const auto& k : kKeys)
    if (k.code == code) return &k;
  return nullptr;
}

// Command becomes Control, the key that carries shortcuts on X11.
struct Modifier {
  EventFlags flag;
  KeySym sym;
};
constexpr Modifier kModifiers[] = {
    {kFlagMaskCommand | kFlagMaskControl, XK_Control_L},
    {kFlagMaskShift, XK_Shift_L},
    {kFlagMaskAlternate, XK_Alt_L},
};

std::atomic<long long> release_wait_ms{1000};

bool any_key_held() {
  x11::SharedConnection c;  // held for one query: the pointer's reader may be waiting
  if (!c) return false;
  char keys[32];
  XQueryKeymap(c.get(), keys);
  return std::any_of(std::begin(keys), std::end(keys), [](char k) { return k != 0; });
}

void wait_for_keys_released() {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(release_wait_ms.load());
  while (any_key_held() && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
}

unsigned x_key_of(Display* dpy, const Key& key) {
  ::KeyCode found = XKeysymToKeycode(dpy, key.sym);
  return found != 0 ? found : key.x_us;
}

void press_modifiers(Display* dpy, EventFlags flags, bool down) {
  // Modifiers go down first and up last: iterate in reverse on the way up.
  auto step = [&](const Modifier& m) {
    if (!(flags & m.flag)) return;
    if (::KeyCode kc = XKeysymToKeycode(dpy, m.sym)) XTestFakeKeyEvent(dpy, kc, down, CurrentTime);
  };
  if (down)
    std::for_each(std::begin(kModifiers), std::end(kModifiers), step);
  else
    std::for_each(std::rbegin(kModifiers), std::rend(kModifiers), step);
}

bool has_xtest(Display* dpy) {
  int event_base, error_base, major, minor;
  return XTestQueryExtension(dpy, &event_base, &error_base, &major, &minor);
}

// What an event source stands for: a display with XTest was there when it
// was made. Its events are posted on the shared connection as it is then.
struct Source {};

// Reads the fields of an XSETTINGS property in its byte order; a read past
// the end marks it failed and gives 0.
class SettingsReader {
 public:
  explicit SettingsReader(std::string_view bytes) : bytes_(bytes), msb_first_(!bytes.empty() && bytes[0] == 1) {}
  bool failed() const { return failed_; }
  std::uint32_t card(std::size_t size) {
    if (!take(size)) return 0;
    std::uint32_t v = 0;
    for (std::size_t i = 0; i < size; ++i)
      v = (v << 8) | static_cast<unsigned char>(bytes_[at_ - size + (msb_first_ ? i : size - 1 - i)]);
    return v;
  }
  std::string_view text(std::size_t size) {
    if (!take(padded(size))) return {};
    return bytes_.substr(at_ - padded(size), size);
  }
  void skip(std::size_t size) { take(size); }
  static std::size_t padded(std::size_t n) { return (n + 3) & ~std::size_t(3); }

 private:
  bool take(std::size_t size) {
    if (failed_ || bytes_.size() - at_ < size) {
      failed_ = true;
      return false;
    }
    at_ += size;
    return true;
  }
  std::string_view bytes_;
  bool msb_first_;
  std::size_t at_ = 0;
  bool failed_ = false;
};

// An integer setting of the screen's XSETTINGS manager: the owner of
// _XSETTINGS_S<screen> publishes them in its _XSETTINGS_SETTINGS property
// (byte order, 3 unused, serial, count; per setting its type, 1 unused, the
// name's length, the name padded to 4, a serial and the value: an INT32, a
// padded string after its length, or four CARD16).
std::optional<std::int32_t> xsettings_integer(Display* dpy, std::string_view name) {
  std::string selection = "_XSETTINGS_S" + std::to_string(DefaultScreen(dpy));
  char* names[] = {selection.data(), const_cast<char*>("_XSETTINGS_SETTINGS")};
  Atom atoms[2] = {None, None};
  // Atoms that no client made yet mean that no manager runs.
  if (!XInternAtoms(dpy, names, 2, True, atoms) || atoms[0] == None || atoms[1] == None) return std::nullopt;
  const Window owner = XGetSelectionOwner(dpy, atoms[0]);
  if (owner == None) return std::nullopt;
  Atom type = None;
  int format = 0;
  unsigned long count = 0, after = 0;
  unsigned char* data = nullptr;
  // An owner that has just gone fails here; the connection tolerates it.
  if (XGetWindowProperty(dpy, owner, atoms[1], 0, 64 * 1024, False, atoms[1], &type, &format, &count, &after, &data) !=
          Success ||
      !data)
    return std::nullopt;
  std::unique_ptr<unsigned char, int (*)(void*)> owned(data, XFree);
  if (type != atoms[1] || format != 8) return std::nullopt;
  SettingsReader r(std::string_view(reinterpret_cast<const char*>(data), count));
  r.skip(4);  // byte order, unused
  r.card(4);  // serial
  const std::uint32_t n = r.card(4);
  for (std::uint32_t i = 0; i < n && !r.failed(); ++i) {
    const std::uint32_t kind = r.card(1);
    r.skip(1);
    const std::string_view setting = r.text(r.card(2));
    r.card(4);  // serial of its last change
    switch (kind) {
      case 0: {  // integer
        const auto value = static_cast<std::int32_t>(r.card(4));
        if (!r.failed() && setting == name) return value;
        break;
      }
      case 1:  // string
        r.text(r.card(4));
        break;
      case 2:  // colour
        r.skip(8);
        break;
      default:
        return std::nullopt;
    }
  }
  return std::nullopt;
}

// The scale of logical to physical units, as GDK takes it for its windows
// and monitors: GDK_SCALE when it is set (a positive whole number, else 1),
// otherwise the desktop's Gdk/WindowScalingFactor (GNOME, Cinnamon and MATE
// scale that way), otherwise 1.
double logical_scale(Display* dpy) {
  auto valid = [](long v) { return v > 0 && v <= 16; };
  if (const char* s = std::getenv("GDK_SCALE")) {
    char* end = nullptr;
    long v = std::strtol(s, &end, 10);
    return (*s && *end == '\0' && valid(v)) ? double(v) : 1;
  }
  auto desktop = xsettings_integer(dpy, "Gdk/WindowScalingFactor");
  return desktop && valid(*desktop) ? double(*desktop) : 1;
}

}  // namespace

qv::Result<EventSource> create_source(SourceState state) {
  x11::SharedConnection c;
  if (!c || !has_xtest(c.get())) return qv::fail("No X display with the XTest extension to post keyboard events to");
  return EventSource{state, std::make_shared<Source>()};
}

qv::Result<Event> create_keyboard_event(const EventSource& source, KeyCode key, bool key_down) {
  if (!source.native) return qv::fail("The event source has no display");
  if (!find_key(key)) return qv::fail("Key code " + std::to_string(key) + " has no key on this desktop");
  return Event{source.state, key, key_down, 0, source.native};
}

void set_flags(Event& event, EventFlags flags) { event.flags = flags; }

void post(const Event& event, TapLocation) {
  const Key* key = find_key(event.key);
  if (!event.native || !key) return;
  if (event.key_down) wait_for_keys_released();
  x11::SharedConnection c;
  if (!c) return;  // the display has gone since the source was made
  Display* dpy = c.get();
  if (event.key_down) {
    press_modifiers(dpy, event.flags, true);
    XTestFakeKeyEvent(dpy, x_key_of(dpy, *key), True, CurrentTime);
  } else {
    XTestFakeKeyEvent(dpy, x_key_of(dpy, *key), False, CurrentTime);
    press_modifiers(dpy, event.flags, false);
  }
  XSync(dpy, False);
}

std::optional<Point> pointer_location() {
  // Asked twice a second by the monitor follower: opening a connection per
  // call was most of its idle CPU.
  x11::SharedConnection c;
  if (!c) return std::nullopt;
  Window root_return, child;
  int root_x = 0, root_y = 0, win_x, win_y;
  unsigned mask;
  if (!XQueryPointer(c.get(), DefaultRootWindow(c.get()), &root_return, &child, &root_x, &root_y, &win_x, &win_y, &mask))
    return std::nullopt;  // on another screen
  const double scale = logical_scale(c.get());
  return Point{root_x / scale, root_y / scale};
}

namespace linux_backend {

void set_release_wait(std::chrono::milliseconds limit) { release_wait_ms = limit.count(); }

}  // namespace linux_backend

}  // namespace platform::cg_event
