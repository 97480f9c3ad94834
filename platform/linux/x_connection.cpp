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
XIOErrorHandler previous_io_handler = nullptr;

bool ours(Display* dpy) {
  std::lock_guard lock(displays_mutex());
  auto& displays = our_displays();
  return std::find(displays.begin(), displays.end(), dpy) != displays.end();
}

int tolerant_handler(Display* dpy, XErrorEvent* event) {
  if (ours(dpy)) return 0;
  return previous_handler ? previous_handler(dpy, event) : 0;
}

// On one of ours Xlib goes on to the connection's exit handler (lost), which
// does not exit; any other display gets the handler that was there.
int tolerant_io_handler(Display* dpy) {
  if (ours(dpy)) return 0;
  return previous_io_handler ? previous_io_handler(dpy) : 0;
}

}  // namespace

Connection::Connection() {
  static std::once_flag installed;
  std::call_once(installed, [] {
    previous_handler = XSetErrorHandler(tolerant_handler);
    previous_io_handler = XSetIOErrorHandler(tolerant_io_handler);
  });
  dpy_ = XOpenDisplay(nullptr);
  if (!dpy_) return;
  XSetIOErrorExitHandler(dpy_, lost, this);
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

void Connection::lost(Display*, void* self) { static_cast<Connection*>(self)->broken_.store(true); }

void Connection::take_events() {
  if (!dpy_) return;
  while (!broken() && XPending(dpy_) > 0) {
    XEvent event;
    XNextEvent(dpy_, &event);
    if (event.type == MappingNotify) XRefreshKeyboardMapping(&event.xmapping);
  }
}

namespace {

struct Shared {
  std::mutex mu;
  std::unique_ptr<Connection> connection;
};

// Never destroyed, like the registry above.
Shared& shared() {
  static auto* s = new Shared;
  return *s;
}

}  // namespace

SharedConnection::SharedConnection() : lock_(shared().mu) {
  auto& c = shared().connection;
  if (c) c->take_events();
  if (!c || !*c || c->broken()) c = std::make_unique<Connection>();
  connection_ = c.get();
}

}  // namespace platform::x11
