#include "platform/linux/x_connection.hpp"

#include <X11/Xlib.h>

#include <algorithm>
#include <mutex>
#include <vector>

namespace platform::x11 {

namespace {

// Never destroyed: a connection held by a static closes at exit, after
// statics made later than it are gone.
std::mutex& displays_mutex() {
  static auto* mu = new std::mutex;
  return *mu;
}
// Ours, one entry per open connection: a closed connection's address may
// come back from the next XOpenDisplay before its entry is taken out.
std::vector<Display*>& our_displays() {
  static auto* displays = new std::vector<Display*>;
  return *displays;
}
XErrorHandler previous_handler = nullptr;

int tolerant_handler(Display* dpy, XErrorEvent* event) {
  {
    std::lock_guard lock(displays_mutex());
    auto& displays = our_displays();
    if (std::find(displays.begin(), displays.end(), dpy) != displays.end()) return 0;
  }
  return previous_handler ? previous_handler(dpy, event) : 0;
}

}  // namespace

Connection::Connection() {
  static std::once_flag installed;
  std::call_once(installed, [] { previous_handler = XSetErrorHandler(tolerant_handler); });
  dpy_ = XOpenDisplay(nullptr);
  if (!dpy_) return;
  std::lock_guard lock(displays_mutex());
  our_displays().push_back(dpy_);
}

Connection::~Connection() {
  if (!dpy_) return;
  XSync(dpy_, True);
  XCloseDisplay(dpy_);
  std::lock_guard lock(displays_mutex());
  auto& displays = our_displays();
  if (auto it = std::find(displays.begin(), displays.end(), dpy_); it != displays.end()) displays.erase(it);
}

}  // namespace platform::x11
