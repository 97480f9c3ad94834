// A drag source for the desktop tests: drops a link on a window through the
// X drag-and-drop protocol (XDND), as a browser does when a link is dragged
// out of it and let go over another application's window.
//
//   qv_xdnd_drop <window id> <root x> <root y> <uri>
//
// It offers the link as text/uri-list, _NETSCAPE_URL and plain text, hovers
// (positions every 100 ms, answering the target's data requests) until the
// target accepts or 1 s passes, then drops whether or not it was accepted (a
// careless source may) and waits for the target to finish (up to 10 s after
// an acceptance, 2 s after none).
// Prints "aware <version>", "accepted <0|1>", "finished <0|1|none>".
// Exit status 0 when the exchange ran, 2 when the window takes no drops.

#include <X11/Xatom.h>
#include <X11/Xlib.h>

#include <sys/select.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

Display* d = nullptr;
Window source = 0, target = 0;
std::string uri;
Atom a_aware, a_selection, a_enter, a_position, a_status, a_leave, a_drop, a_finished, a_copy, a_uri_list,
    a_netscape, a_text, a_utf8, a_targets;
bool accepted = false;
int finished = -1;  // -1: no answer

void send(Atom type, long l1, long l2, long l3, long l4) {
  XEvent ev{};
  ev.xclient.type = ClientMessage;
  ev.xclient.display = d;
  ev.xclient.window = target;
  ev.xclient.message_type = type;
  ev.xclient.format = 32;
  ev.xclient.data.l[0] = long(source);
  ev.xclient.data.l[1] = l1;
  ev.xclient.data.l[2] = l2;
  ev.xclient.data.l[3] = l3;
  ev.xclient.data.l[4] = l4;
  XSendEvent(d, target, False, NoEventMask, &ev);
  XFlush(d);
}

void answer_request(const XSelectionRequestEvent& r) {
  XEvent reply{};
  reply.xselection.type = SelectionNotify;
  reply.xselection.display = d;
  reply.xselection.requestor = r.requestor;
  reply.xselection.selection = r.selection;
  reply.xselection.target = r.target;
  reply.xselection.time = r.time;
  reply.xselection.property = r.property ? r.property : r.target;
  if (r.target == a_targets) {
    Atom offered[] = {a_targets, a_uri_list, a_netscape, a_text, a_utf8};
    XChangeProperty(d, r.requestor, reply.xselection.property, XA_ATOM, 32, PropModeReplace,
                    reinterpret_cast<unsigned char*>(offered), 5);
  } else if (r.target == a_uri_list || r.target == a_netscape || r.target == a_text || r.target == a_utf8) {
    const std::string data = r.target == a_uri_list ? uri + "\r\n" : uri;
    XChangeProperty(d, r.requestor, reply.xselection.property, r.target, 8, PropModeReplace,
                    reinterpret_cast<const unsigned char*>(data.data()), int(data.size()));
  } else {
    reply.xselection.property = None;
  }
  XSendEvent(d, r.requestor, False, NoEventMask, &reply);
  XFlush(d);
}

// Handles what arrives for up to `ms`; returns early once `done` holds.
template <class Done>
void pump(int ms, Done done) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  while (!done()) {
    while (XPending(d) && !done()) {
      XEvent ev;
      XNextEvent(d, &ev);
      if (ev.type == SelectionRequest) answer_request(ev.xselectionrequest);
      if (ev.type == ClientMessage && ev.xclient.message_type == a_status) accepted = accepted || (ev.xclient.data.l[1] & 1);
      if (ev.type == ClientMessage && ev.xclient.message_type == a_finished) finished = (ev.xclient.data.l[1] & 1) ? 1 : 0;
    }
    const auto left = std::chrono::duration_cast<std::chrono::microseconds>(end - std::chrono::steady_clock::now());
    if (left.count() <= 0) return;
    fd_set fds;
    FD_ZERO(&fds);
    FD_SET(ConnectionNumber(d), &fds);
    timeval tv{long(left.count() / 1000000), long(left.count() % 1000000)};
    select(ConnectionNumber(d) + 1, &fds, nullptr, nullptr, &tv);
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 5) {
    std::fprintf(stderr, "usage: %s <window id> <root x> <root y> <uri>\n", argv[0]);
    return 1;
  }
  target = Window(std::strtoul(argv[1], nullptr, 0));
  const long x = std::atol(argv[2]), y = std::atol(argv[3]);
  uri = argv[4];
  d = XOpenDisplay(nullptr);
  if (!d) {
    std::fprintf(stderr, "no display\n");
    return 1;
  }
  auto atom = [](const char* name) { return XInternAtom(d, name, False); };
  a_aware = atom("XdndAware"), a_selection = atom("XdndSelection"), a_enter = atom("XdndEnter");
  a_position = atom("XdndPosition"), a_status = atom("XdndStatus"), a_leave = atom("XdndLeave");
  a_drop = atom("XdndDrop"), a_finished = atom("XdndFinished"), a_copy = atom("XdndActionCopy");
  a_uri_list = atom("text/uri-list"), a_netscape = atom("_NETSCAPE_URL"), a_text = atom("text/plain");
  a_utf8 = atom("UTF8_STRING"), a_targets = atom("TARGETS");

  Atom type = None;
  int format = 0;
  unsigned long count = 0, after = 0;
  unsigned char* data = nullptr;
  long version = -1;
  if (XGetWindowProperty(d, target, a_aware, 0, 1, False, XA_ATOM, &type, &format, &count, &after, &data) == Success &&
      type == XA_ATOM && count == 1 && data)
    version = long(*reinterpret_cast<Atom*>(data));
  if (data) XFree(data);
  std::printf("aware %ld\n", version);
  if (version < 0) return 2;
  if (version > 5) version = 5;

  source = XCreateSimpleWindow(d, DefaultRootWindow(d), -10, -10, 1, 1, 0, 0, 0);
  XSetSelectionOwner(d, a_selection, source, CurrentTime);
  send(a_enter, version << 24, long(a_uri_list), long(a_netscape), long(a_text));
  for (int i = 0; i < 10 && !accepted; ++i) {
    send(a_position, 0, (x << 16) | (y & 0xffff), CurrentTime, long(a_copy));
    pump(100, [] { return accepted; });
  }
  std::printf("accepted %d\n", accepted ? 1 : 0);
  send(a_drop, 0, CurrentTime, 0, 0);
  // A target that took the drop finishes it; one that refused it may not.
  pump(accepted ? 10000 : 2000, [] { return finished >= 0; });
  if (finished < 0) {
    // Nobody finished it: withdraw, as a source does when the drop goes nowhere.
    send(a_leave, 0, 0, 0, 0);
    std::printf("finished none\n");
  } else {
    std::printf("finished %d\n", finished);
  }
  // Answer any late request for the data before going away.
  pump(500, [] { return false; });
  XCloseDisplay(d);
  return 0;
}
