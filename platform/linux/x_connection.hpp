#pragma once
// A display connection of our own whose X errors are never the end of the
// process. Xlib's default error handler exits on any error, and an error
// can come from a peer at any moment: a window that goes away between two
// of our requests, a property another client deletes. On these connections
// a failed request only shows in its own return value. The same holds for
// the connection itself: when the server goes away, Xlib's fatal-error path
// (which exits) is turned into a connection marked broken, on which every
// later request fails at once.
//
// Xlib has one error handler and one fatal-error handler per process. The
// first connection installs ours, which keep the handlers that were in place
// (the GTK host's, or Xlib's) for every display that is not one of ours. The
// GTK host's own connection is not one of these: its errors go through GDK's
// traps, and losing it still ends the process as GDK decides.

#include <atomic>
#include <memory>
#include <mutex>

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

  // Whether the server went away: every request on it fails from then on.
  bool broken() const { return broken_.load(); }
  // Reads what the server has sent without waiting: events nobody selected
  // (keyboard mapping changes, which also update Xlib's idea of the keys)
  // would otherwise pile up, and a server that has gone is noticed here,
  // without a round trip.
  void take_events();

 private:
  static void lost(_XDisplay*, void* self);

  _XDisplay* dpy_ = nullptr;
  std::atomic<bool> broken_{false};
};

// The process's one connection for short uses from any thread (posting
// keystrokes, reading the pointer), held by one user at a time for as long
// as this lives. It is opened at the first use and opened anew at a use
// after its server went away; get() is null while no display can be reached.
class SharedConnection {
 public:
  // any thread. Waits while another thread uses the connection.
  SharedConnection();
  SharedConnection(const SharedConnection&) = delete;
  SharedConnection& operator=(const SharedConnection&) = delete;

  _XDisplay* get() const { return connection_ ? connection_->get() : nullptr; }
  explicit operator bool() const { return get() != nullptr; }

 private:
  std::unique_lock<std::mutex> lock_;
  Connection* connection_ = nullptr;
};

}  // namespace platform::x11
