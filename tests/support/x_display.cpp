/*
 * Test fixtures around X11. XDisplay runs a private Xvfb server and points DISPLAY at it, and the
 * helpers open short-lived Xlib connections to whatever DISPLAY names at call time. XclipOwner,
 * XSettingsManager and SilentOwner each make some client own a selection and wait until the server
 * shows that owner before their constructor returns. The polling waits sleep 2 ms between checks
 * against a steady-clock deadline.
 */
#include "tests/support/x_display.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <stdexcept>
#include <thread>
#include <vector>

#include <X11/Xlib.h>

#include "platform/process.hpp"

namespace qv::testing {

XDisplay::XDisplay() {
  int fds[2];
  // O_CLOEXEC keeps both ends out of programs exec'd later; in the child, dup2 re-creates the
  // write end as fd 3 without that flag, so Xvfb inherits it.
  if (::pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error("cannot make a pipe for Xvfb");
  // The write end goes to the server under a fixed number.
  constexpr int kChildFd = 3;
  std::vector<std::string> args = {"Xvfb", "-displayfd", std::to_string(kChildFd), "-screen", "0", "1280x800x24",
                                   "-nolisten", "tcp", "-noreset"};
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_ = ::fork();
  if (pid_ == 0) {
    // A test that crashes must not leave its server behind.
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    ::dup2(fds[1], kChildFd);
    // All of the server's standard streams go to /dev/null, so the pipe carries only the display
    // number.
    int null = ::open("/dev/null", O_RDWR);
    ::dup2(null, 0);
    ::dup2(null, 1);
    ::dup2(null, 2);
    ::execvp("Xvfb", argv.data());
    ::_exit(127);
  }
  ::close(fds[1]);
  if (pid_ < 0) {
    ::close(fds[0]);
    throw std::runtime_error("cannot start Xvfb");
  }
  // The server writes the number once it accepts connections.
  std::string number;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  // Reads until a newline arrives. A poll timeout, a read error or end of file ends the loop
  // early; end of file comes when the server exits, since the parent has closed its own write end.
  while (number.find('\n') == std::string::npos) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    pollfd p{fds[0], POLLIN, 0};
    if (left.count() <= 0 || ::poll(&p, 1, int(left.count())) <= 0) break;
    char buf[32];
    ssize_t n = ::read(fds[0], buf, sizeof buf);
    if (n <= 0) break;
    number.append(buf, std::size_t(n));
  }
  ::close(fds[0]);
  // Without a full line the server is killed and reaped before the throw, so no process is left
  // behind.
  if (number.find('\n') == std::string::npos) {
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
    throw std::runtime_error("Xvfb did not report its display");
  }
  // The digits before the newline become the name: "1\n" gives ":1".
  name_ = ":" + number.substr(0, number.find('\n'));
  if (const char* d = std::getenv("DISPLAY")) {
    had_display_ = true;
    old_display_ = d;
  }
  // DISPLAY is overwritten for this process, so later children and Connection objects use the new
  // server. The other variables put GTK on X11 without the accessibility bus and with in-memory
  // settings.
  setenv("DISPLAY", name_.c_str(), 1);
  setenv("NO_AT_BRIDGE", "1", 1);
  setenv("GSETTINGS_BACKEND", "memory", 1);
  unsetenv("WAYLAND_DISPLAY");
  setenv("GDK_BACKEND", "x11", 1);
}

XDisplay::~XDisplay() {
  ::kill(pid_, SIGTERM);
  ::waitpid(pid_, nullptr, 0);
  // Restores DISPLAY to its value before construction, or removes it if there was none.
  if (had_display_)
    setenv("DISPLAY", old_display_.c_str(), 1);
  else
    unsetenv("DISPLAY");
}

XDisplay& XDisplay::shared() {
  // A function-local static, created on the first call and destroyed at program exit.
  static XDisplay display;
  return display;
}

namespace {

struct Connection {
  // Opens the display named by DISPLAY when the object is built; dpy is null when that fails.
  Display* dpy = XOpenDisplay(nullptr);
  ~Connection() {
    if (dpy) XCloseDisplay(dpy);
  }
};

}  // namespace

unsigned long selection_owner(const std::string& selection) {
  Connection c;
  if (!c.dpy) throw std::runtime_error("no X display");
  // With False, XInternAtom creates the atom if needed, so a selection nobody holds yields an
  // owner of 0 rather than an error.
  return XGetSelectionOwner(c.dpy, XInternAtom(c.dpy, selection.c_str(), False));
}

bool wait_owner_change(const std::string& selection, unsigned long owner, std::chrono::milliseconds limit) {
  Connection c;
  if (!c.dpy) throw std::runtime_error("no X display");
  Atom atom = XInternAtom(c.dpy, selection.c_str(), False);
  const auto deadline = std::chrono::steady_clock::now() + limit;
  // Polls every 2 ms and returns false once the deadline passes with the owner unchanged.
  while (XGetSelectionOwner(c.dpy, atom) == owner) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}

XclipOwner::XclipOwner(const std::string& selection, const std::string& target, const std::filesystem::path& file)
    : selection_(selection) {
  const unsigned long before = selection_owner(selection);
  auto pid = platform::process::spawn_detached(
      "xclip", {"-quiet", "-selection", selection == "CLIPBOARD" ? "clipboard" : "primary", "-t", target, "-i",
                file.string()});
  if (!pid) throw std::runtime_error("cannot start xclip");
  pid_ = *pid;
  // Taken when the owner is a window other than the one before (an owner
  // that has just gone does not count).
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  // owned_ starts at the previous owner, so the body always runs at least once. The loop ends only
  // when the owner is non-zero and differs from before: with before 0 any new owner ends it, and
  // with before 0x400001 a drop to 0 keeps waiting.
  for (owned_ = before; owned_ == before || owned_ == 0; owned_ = selection_owner(selection)) {
    if (std::chrono::steady_clock::now() > deadline) throw std::runtime_error("xclip did not take the selection");
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
}

void XclipOwner::stop() {
  if (pid_ < 0) return;
  ::kill(pid_, SIGTERM);
  // Reset first, so a second stop, or the destructor's call, does nothing.
  pid_ = -1;
  // The server drops the selection when its owner's window goes.
  if (selection_owner(selection_) == owned_) wait_owner_change(selection_, owned_);
}

XclipOwner::~XclipOwner() { stop(); }

std::string xclip_read(const std::string& selection, const std::string& target,
                       const std::function<void()>& iterate, const std::function<void()>& wake) {
  std::atomic<bool> done{false};
  std::string out;
  // xclip runs on a reader thread because the owner may be this process, which answers only while
  // the calling thread keeps iterating below. done and wake let that loop stop right after xclip
  // ends.
  std::thread reader([&] {
    auto r = platform::process::run(
        "xclip", {"-selection", selection == "CLIPBOARD" ? "clipboard" : "primary", "-t", target, "-o"});
    if (r && r->success()) out = r->stdout_bytes;
    done = true;
    wake();
  });
  while (!done) iterate();
  // Joined before returning, because the thread writes out and done by reference.
  reader.join();
  return out;
}

XSettingsManager::XSettingsManager(int scale) {
  std::string selection;
  {
    Connection c;
    if (!c.dpy) throw std::runtime_error("no X display");
    // The XSETTINGS selection is per screen and carries the default screen's number.
    selection = "_XSETTINGS_S" + std::to_string(DefaultScreen(c.dpy));
  }
  char name[] = "/tmp/qv-xsettings-XXXXXX";
  int fd = ::mkstemp(name);
  if (fd < 0) throw std::runtime_error("cannot write the XSETTINGS configuration");
  config_ = name;
  // Among settings of every type, as a desktop publishes them (GTK warns
  // about colours it has no setting for: not for programs on GTK).
  const std::string line = "Aaa/Colour (65535, 0, 32768, 65535)\nAab/Font \"Sans 9\"\nGdk/UnscaledDPI 98304\n"
                           "Gdk/WindowScalingFactor " +
                           std::to_string(scale) + "\nNet/ThemeName \"Adwaita-dark\"\nZzz/Colour (1, 2, 3, 4)\n";
  // A short write counts as failure; the descriptor is closed either way before the check.
  const bool written = ::write(fd, line.data(), line.size()) == ssize_t(line.size());
  ::close(fd);
  if (!written) throw std::runtime_error("cannot write the XSETTINGS configuration");
  auto pid = platform::process::spawn_detached("xsettingsd", {"-c", config_.string()});
  if (!pid) throw std::runtime_error("cannot start xsettingsd");
  pid_ = *pid;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  // Up once the selection has any owner; that owner is kept so the destructor can wait for it to
  // go.
  while ((owner_ = selection_owner(selection)) == 0) {
    if (std::chrono::steady_clock::now() > deadline) throw std::runtime_error("xsettingsd did not take its selection");
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
}

XSettingsManager::~XSettingsManager() {
  ::kill(pid_, SIGTERM);
  // The server drops the selection when its owner's window goes.
  Connection c;
  // Its own connection gives the screen number; if the display cannot be opened the wait is
  // skipped, but the config file is still removed.
  if (c.dpy) wait_owner_change("_XSETTINGS_S" + std::to_string(DefaultScreen(c.dpy)), owner_);
  std::error_code ec;
  // The error_code overload reports failure through ec instead of throwing.
  std::filesystem::remove(config_, ec);
}

SilentOwner::SilentOwner(const std::string& selection) {
  Display* dpy = XOpenDisplay(nullptr);
  if (!dpy) throw std::runtime_error("no X display");
  display_ = dpy;
  // A 1×1 window that is never mapped; this connection processes no events, so selection requests
  // to it go unanswered.
  Window w = XCreateSimpleWindow(dpy, DefaultRootWindow(dpy), 0, 0, 1, 1, 0, 0, 0);
  XSetSelectionOwner(dpy, XInternAtom(dpy, selection.c_str(), False), w, CurrentTime);
  // XSync makes the ownership take effect on the server before the constructor returns.
  XSync(dpy, False);
}

// Closing the connection destroys the window, and the server then drops its ownership.
SilentOwner::~SilentOwner() { XCloseDisplay(static_cast<Display*>(display_)); }

}  // namespace qv::testing
