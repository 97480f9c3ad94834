#include "platform/linux/desktop_tools.hpp"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <png.h>
#include <pthread.h>
#include <unistd.h>

#include "base/text.hpp"
#include "platform/linux/x_connection.hpp"

#include <algorithm>
#include <array>
#include <bit>
#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fmt/format.h>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>
#include <vector>

namespace platform::system_command::linux_backend {

namespace {

bool ascii_iequal(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : c; };
           return lower(x) == lower(y);
         });
}

std::string cannot_open_display() {
  const char* name = std::getenv("DISPLAY");
  return fmt::format("Cannot open the X display {}", name && *name ? name : "(DISPLAY is not set)");
}

// One tool's X work, one piece at a time, on a thread of its own that the
// caller waits for at most its bound: a server that never answers leaves
// that thread waiting, not the caller. A call that finds the previous
// piece still running (its caller gave up on it) waits for it within its
// own bound before it starts another, so a hung server holds one thread per
// tool however often it is asked, and two pieces never run at once.
class XWorker {
 public:
  explicit XWorker(const char* thread_name) : thread_name_(thread_name) {}

  template <class T>
  std::expected<T, std::string> run(std::chrono::milliseconds limit, std::function<std::expected<T, std::string>()> work) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    auto late = [] { return std::unexpected(std::string("The X server did not answer in time")); };
    // Shared with the thread, which may outlive this call and this object.
    auto state = state_;
    auto result = std::make_shared<std::optional<std::expected<T, std::string>>>();
    std::unique_lock lock(state->mu);
    if (!state->cv.wait_until(lock, deadline, [&] { return !state->busy; })) return late();
    state->busy = true;
    try {
      std::thread([state, result, work = std::move(work), name = thread_name_] {
        pthread_setname_np(pthread_self(), name);
        auto answer = work();
        std::lock_guard done(state->mu);
        *result = std::move(answer);
        state->busy = false;
        state->cv.notify_all();
      }).detach();
    } catch (const std::system_error& e) {
      state->busy = false;
      return std::unexpected(fmt::format("Cannot start a thread: {}", e.what()));
    }
    if (!state->cv.wait_until(lock, deadline, [&] { return result->has_value(); })) return late();
    return std::move(**result);
  }

 private:
  struct State {
    std::mutex mu;
    std::condition_variable cv;
    bool busy = false;  // a piece of work is running
  };
  const char* thread_name_;
  std::shared_ptr<State> state_ = std::make_shared<State>();
};

// ---- the active window's application --------------------------------------

// A property's bytes (items of `format` bits), or nothing when the window
// or the property is missing or of another type.
struct Property {
  std::vector<unsigned char> bytes;
  unsigned long items = 0;
};

std::optional<Property> get_property(Display* dpy, Window window, Atom name, Atom type, int format,
                                     long max_longs) {
  Atom actual_type = None;
  int actual_format = 0;
  unsigned long items = 0, after = 0;
  unsigned char* data = nullptr;
  int status = XGetWindowProperty(dpy, window, name, 0, max_longs, False, type, &actual_type, &actual_format, &items,
                                  &after, &data);
  std::unique_ptr<unsigned char, int (*)(void*)> owned(data, XFree);
  if (status != Success || actual_type != type || actual_format != format || data == nullptr) return std::nullopt;
  // Xlib hands 32-bit items as longs.
  const std::size_t item_size = format == 32 ? sizeof(long) : format / 8;
  Property p;
  p.items = items;
  p.bytes.assign(data, data + items * item_size);
  return p;
}

// WM_CLASS is STRING, which is Latin-1; many programs put UTF-8 there all
// the same, so bytes that are valid UTF-8 are taken as they are.
std::string latin1_or_utf8(std::string_view bytes) {
  return qv::valid_utf8(bytes) ? std::string(bytes) : qv::latin1_to_utf8(bytes);
}

std::expected<std::string, std::string> read_active_app() {
  x11::Connection conn;
  Display* dpy = conn.get();
  if (!dpy) return std::unexpected(cannot_open_display());
  const Atom active = XInternAtom(dpy, "_NET_ACTIVE_WINDOW", False);
  auto window_prop = get_property(dpy, DefaultRootWindow(dpy), active, XA_WINDOW, 32, 1);
  Window window = 0;
  if (window_prop && window_prop->items == 1) window = *reinterpret_cast<const unsigned long*>(window_prop->bytes.data());
  if (window == 0) return std::unexpected(std::string("No window is active"));
  auto class_prop = get_property(dpy, window, XA_WM_CLASS, XA_STRING, 8, 256);
  if (class_prop) {
    // "instance\0class\0": the class names the application.
    std::string_view all(reinterpret_cast<const char*>(class_prop->bytes.data()), class_prop->bytes.size());
    auto nul = all.find('\0');
    if (nul != std::string_view::npos) {
      std::string_view cls = all.substr(nul + 1);
      cls = cls.substr(0, cls.find('\0'));
      if (!cls.empty()) return latin1_or_utf8(cls);
    }
  }
  return std::unexpected(std::string("The active window names no application"));
}

// ---- the screen as PNG ------------------------------------------------------

// Where a colour channel sits in a pixel value and how to widen it to 8 bits.
struct Channel {
  int shift = 0;
  unsigned long max = 0;
  explicit Channel(unsigned long mask) {
    if (mask == 0) return;
    shift = std::countr_zero(mask);
    max = mask >> shift;
  }
  unsigned char operator()(unsigned long pixel) const {
    if (max == 0) return 0;
    return static_cast<unsigned char>(((pixel >> shift) & max) * 255 / max);
  }
};

std::string errno_text(int e) { return std::system_category().message(e); }

std::expected<void, std::string> write_png(const std::filesystem::path& file, const std::vector<unsigned char>& rgb,
                                           unsigned width, unsigned height) {
  // Beside the target, so the rename is atomic and a reader sees either the
  // old file or the whole new one. 0600: a screenshot is private.
  std::string temp = file.string() + ".XXXXXX";
  int fd = ::mkstemp(temp.data());
  if (fd < 0) return std::unexpected(fmt::format("Cannot write {}: {}", file.string(), errno_text(errno)));
  FILE* out = ::fdopen(fd, "wb");
  if (!out) {
    int e = errno;
    ::close(fd);
    ::unlink(temp.c_str());
    return std::unexpected(fmt::format("Cannot write {}: {}", file.string(), errno_text(e)));
  }
  png_image image;
  std::memset(&image, 0, sizeof image);
  image.version = PNG_IMAGE_VERSION;
  image.width = width;
  image.height = height;
  image.format = PNG_FORMAT_RGB;
  bool ok = png_image_write_to_stdio(&image, out, 0, rgb.data(), 0, nullptr) != 0;
  std::string reason = ok ? "" : image.message;
  png_image_free(&image);
  if (ok && std::fflush(out) != 0) ok = false, reason = errno_text(errno);
  if (ok && ::fsync(fd) != 0) ok = false, reason = errno_text(errno);
  if (std::fclose(out) != 0 && ok) ok = false, reason = errno_text(errno);
  if (ok && ::rename(temp.c_str(), file.c_str()) != 0) ok = false, reason = errno_text(errno);
  if (!ok) {
    ::unlink(temp.c_str());
    return std::unexpected(fmt::format("Cannot write {}: {}", file.string(), reason));
  }
  return {};
}

// The root window's pixels as 8-bit RGB.
struct Pixels {
  std::vector<unsigned char> rgb;
  unsigned width = 0, height = 0;
};

std::expected<Pixels, std::string> capture() {
  Pixels out;
  x11::Connection conn;
  Display* dpy = conn.get();
  if (!dpy) return std::unexpected(cannot_open_display());
  const Window root = DefaultRootWindow(dpy);
  XWindowAttributes attrs;
  if (!XGetWindowAttributes(dpy, root, &attrs) || attrs.width <= 0 || attrs.height <= 0)
    return std::unexpected(std::string("Cannot read the screen's size"));
  const unsigned width = out.width = unsigned(attrs.width);
  const unsigned height = out.height = unsigned(attrs.height);
  XImage* img = XGetImage(dpy, root, 0, 0, width, height, AllPlanes, ZPixmap);
  if (!img) return std::unexpected(std::string("Cannot read the screen's pixels"));
  std::unique_ptr<XImage, void (*)(XImage*)> owned(img, [](XImage* i) { XDestroyImage(i); });
  const Visual* visual = attrs.visual;
  const Channel r(img->red_mask ? img->red_mask : visual->red_mask);
  const Channel g(img->green_mask ? img->green_mask : visual->green_mask);
  const Channel b(img->blue_mask ? img->blue_mask : visual->blue_mask);
  out.rgb.resize(std::size_t(width) * height * 3);
  unsigned char* px = out.rgb.data();
  const bool direct32 = img->bits_per_pixel == 32 && img->byte_order == LSBFirst;
  for (unsigned y = 0; y < height; ++y) {
    const auto* row = reinterpret_cast<const unsigned char*>(img->data) + std::size_t(y) * img->bytes_per_line;
    for (unsigned x = 0; x < width; ++x) {
      unsigned long pixel;
      if (direct32) {
        std::uint32_t v;
        std::memcpy(&v, row + std::size_t(x) * 4, 4);
        pixel = v;
      } else {
        pixel = XGetPixel(img, int(x), int(y));
      }
      *px++ = r(pixel);
      *px++ = g(pixel);
      *px++ = b(pixel);
    }
  }
  return out;
}

}  // namespace

std::string_view espeak_voice(std::string_view say_voice) {
  struct Voice {
    std::string_view say, espeak;
  };
  // The voices the application names, each with the nearest English voice
  // espeak-ng ships; "+f3" gives the female voices a female variant.
  static constexpr std::array<Voice, 6> kVoices{{
      {"Samantha", "en-us+f3"},
      {"Alex", "en-us"},
      {"Daniel", "en-gb"},
      {"Karen", "en-gb+f3"},             // espeak-ng has no Australian English
      {"Moira", "en-gb-scotland+f3"},    // nor Irish
      {"Tessa", "en-gb-x-rp+f3"},        // nor South African
  }};
  for (const auto& v : kVoices)
    if (ascii_iequal(v.say, say_voice)) return v.espeak;
  return {};
}

std::expected<std::string, std::string> active_app_name(std::chrono::milliseconds limit) {
  static XWorker worker("qv-x-active-app");
  return worker.run<std::string>(limit, read_active_app);
}

std::expected<void, std::string> capture_screen_png(const std::filesystem::path& file,
                                                    std::chrono::milliseconds limit) {
  // Only the pixels are taken on the worker; the file is written here, so a
  // capture whose caller has given up writes nothing.
  static XWorker worker("qv-x-screenshot");
  auto pixels = worker.run<Pixels>(limit, capture);
  if (!pixels) return std::unexpected(std::move(pixels.error()));
  return write_png(file, pixels->rgb, pixels->width, pixels->height);
}

}  // namespace platform::system_command::linux_backend
