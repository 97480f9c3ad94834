#pragma once
// A display connection of our own whose X errors are never the end of the
// process. Xlib's default error handler exits on any error, and an error
// can come from a peer at any moment: a window that goes away between two
// of our requests, a property another client deletes. On these connections
// a failed request only shows in its own return value.
//
// Xlib has one error handler per process. The first connection installs
// ours, which keeps the handler that was in place (the GTK host's, or
// Xlib's) for every display that is not one of ours. The GTK host's own
// connection is not one of these: its errors go through GDK's traps.

// Xlib's Display, without Xlib's macros in every file that includes this.
struct _XDisplay;

namespace platform::x11 {

class Connection {
 public:
  // any thread: opens the display DISPLAY names; get() is null when that fails.
  Connection();
  // Discards what the server still has to say, then closes.
  ~Connection();
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  // Used by one thread at a time, as any Xlib connection.
  _XDisplay* get() const { return dpy_; }
  explicit operator bool() const { return dpy_ != nullptr; }

 private:
  _XDisplay* dpy_ = nullptr;
};

}  // namespace platform::x11
