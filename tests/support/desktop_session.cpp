#include "tests/support/desktop_session.hpp"

#include "platform/process.hpp"

#include <fcntl.h>
#include <spawn.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <X11/Xlib.h>

#include <fmt/format.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <memory>
#include <sstream>
#include <thread>

extern char** environ;

namespace qv::testing {

namespace {

// Starts argv with its standard output going to `out_fd` (or /dev/null)
// and its standard error into the file `err`. The child is told to end when
// this process does, so a test that crashes leaves no display or bus behind.
pid_t start(const std::vector<std::string>& argv, const std::filesystem::path& err, int out_fd = -1) {
  std::vector<std::string> copy = argv;
  std::vector<char*> args;
  for (auto& a : copy) args.push_back(a.data());
  args.push_back(nullptr);
  const int err_fd = open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  const pid_t parent = getpid();
  pid_t pid = fork();
  if (pid != 0) {  // the parent, or -1
    if (err_fd >= 0) close(err_fd);
    return pid;
  }
  prctl(PR_SET_PDEATHSIG, SIGTERM);
  if (getppid() != parent) _exit(127);  // the parent is gone already
  int null_fd = open("/dev/null", O_RDWR);
  dup2(null_fd, STDIN_FILENO);
  dup2(out_fd >= 0 ? out_fd : null_fd, STDOUT_FILENO);
  dup2(err_fd >= 0 ? err_fd : null_fd, STDERR_FILENO);
  execvp(args[0], args.data());
  _exit(127);
}

// Who listens where clients of `display` connect, and its lock file: for
// an X server that reported its display and cannot be reached.
std::string listeners(const std::string& display) {
  const std::string socket = "/tmp/.X11-unix/X" + display.substr(1);
  std::string out = "; listening:";
  std::istringstream lines(run_tool("ss", {"-xlp"}).out);
  for (std::string line; std::getline(lines, line);)
    if (line.find(socket + " ") != std::string::npos) out += " [" + line + "]";
  std::error_code ec;
  out += std::filesystem::exists(socket, ec) ? "; the socket file exists" : "; no socket file";
  std::ifstream lock("/tmp/.X" + display.substr(1) + "-lock");
  std::string pid;
  lock >> pid;
  return out + "; the lock names " + (pid.empty() ? std::string("nobody") : "pid " + pid);
}

// What became of a helper that did not come up, for the session's error:
// whether it still runs, and the end of what it wrote to standard error.
std::string fate(pid_t pid, const std::filesystem::path& err) {
  int status = 0;
  std::string out;
  if (waitpid(pid, &status, WNOHANG) == pid)
    out = WIFEXITED(status) ? fmt::format(" (it exited with status {}", WEXITSTATUS(status))
                            : fmt::format(" (it ended on signal {}", WTERMSIG(status));
  else
    out = " (it is still running";
  std::ifstream in(err, std::ios::binary);
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
  if (text.size() > 2000) text = "..." + text.substr(text.size() - 2000);
  return out + (text.empty() ? "; it wrote nothing)" : "; it wrote: " + text + ")");
}

// Reads one line from a pipe, waiting at most `limit`.
std::optional<std::string> read_line(int fd, std::chrono::milliseconds limit) {
  std::string line;
  auto end = std::chrono::steady_clock::now() + limit;
  fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
  while (std::chrono::steady_clock::now() < end) {
    char c;
    ssize_t n = read(fd, &c, 1);
    if (n == 1) {
      if (c == '\n') return line;
      line += c;
    } else if (n == 0) {
      return line.empty() ? std::nullopt : std::optional(line);
    } else {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }
  return std::nullopt;
}

// Whether a client owns `selection` (a compositing manager _NET_WM_CM_S0,
// an XSETTINGS manager _XSETTINGS_S0).
bool selection_owned(const std::string& display, const char* selection) {
  Display* dpy = XOpenDisplay(display.c_str());
  if (!dpy) return false;
  Atom atom = XInternAtom(dpy, selection, False);
  bool owned = XGetSelectionOwner(dpy, atom) != None;
  XCloseDisplay(dpy);
  return owned;
}

// Xorg with the dummy driver: two outputs (it has sixteen, the first one
// on), room for two 1024x768 monitors side by side, no input devices.
constexpr const char* kTwoMonitorConfig = R"(Section "ServerFlags"
  Option "AutoAddDevices" "false"
  Option "AutoAddGPU" "false"
  Option "DontVTSwitch" "true"
EndSection
Section "Device"
  Identifier "dummy"
  Driver "dummy"
  VideoRam 32768
EndSection
Section "Screen"
  Identifier "screen"
  Device "dummy"
  DefaultDepth 24
  SubSection "Display"
    Depth 24
    Virtual 2048 768
  EndSubSection
EndSection
)";

}  // namespace

DesktopSession::DesktopSession(Options options) : dir_("qv-desktop") {
  // A HOME and XDG folders of our own: nothing of the user's is read or left behind.
  for (const char* sub : {"config", "data", "cache", "runtime"}) std::filesystem::create_directories(dir_ / sub);
  chmod((dir_ / "runtime").c_str(), 0700);
  set_env("HOME", dir_.path().string());
  set_env("XDG_CONFIG_HOME", (dir_ / "config").string());
  set_env("XDG_DATA_HOME", (dir_ / "data").string());
  set_env("XDG_CACHE_HOME", (dir_ / "cache").string());
  set_env("XDG_RUNTIME_DIR", (dir_ / "runtime").string());
  set_env("WEBKIT_DISABLE_DMABUF_RENDERER", "1");
  set_env("NO_AT_BRIDGE", "1");  // no accessibility bus to start

  int fds[2];
  if (pipe(fds) != 0) {
    error_ = "pipe failed";
    return;
  }
  // -noreset: by default the server starts over whenever its last client
  // leaves (xsetroot, a poll below): that drops the root's colour, and a
  // client connecting just then is cut off ("Can't open display").
  std::vector<std::string> server = {"Xvfb", "-displayfd", std::to_string(fds[1]), "-screen", "0", "1280x800x24",
                                     "-nolisten", "tcp", "-noreset"};
  if (options.monitors == 2) {
    std::ofstream(dir_ / "xorg.conf") << kTwoMonitorConfig;
    server = {"Xorg", "-displayfd", std::to_string(fds[1]), "-config", (dir_ / "xorg.conf").string(), "-logfile",
              (dir_ / "xorg.log").string(), "-nolisten", "tcp", "-noreset", "-novtswitch", "-sharevts"};
  }
  pid_t xserver = start(server, dir_ / "xserver.err");
  // The server writes to the descriptor it inherited: keep it open in the child only.
  close(fds[1]);
  if (xserver < 0) {
    close(fds[0]);
    error_ = server[0] + " could not be started";
    return;
  }
  children_.push_back(xserver);
  auto number = read_line(fds[0], std::chrono::seconds(30));
  close(fds[0]);
  if (!number || number->empty()) {
    error_ = server[0] + " did not report its display" + fate(xserver, dir_ / "xserver.err");
    return;
  }
  display_ = ":" + *number;
  set_env("DISPLAY", display_);
  if (options.monitors == 2 &&
      (run_tool("xrandr", {"--addmode", "DUMMY1", "1024x768"}).status != 0 ||
       run_tool("xrandr", {"--output", "DUMMY0", "--mode", "1024x768", "--pos", "0x0", "--primary", "--output", "DUMMY1",
                           "--mode", "1024x768", "--pos", "1024x0"})
               .status != 0 ||
       // A full query probes the outputs: until then the second one reads
       // as disconnected to clients that ask for the current state (GDK).
       run_tool("xrandr", {"--query"}).status != 0)) {
    error_ = "the second monitor could not be set up";
    return;
  }
  if (options.desktop_scale > 0) {
    std::ofstream(dir_ / "xsettingsd.conf") << "Gdk/WindowScalingFactor " << options.desktop_scale << "\n";
    pid_t manager = start({"xsettingsd", "-c", (dir_ / "xsettingsd.conf").string()}, dir_ / "xsettingsd.err");
    if (manager < 0) {
      error_ = "xsettingsd could not be started";
      return;
    }
    children_.push_back(manager);
    if (!wait_for([&] { return selection_owned(display_, "_XSETTINGS_S0"); }, std::chrono::seconds(30))) {
      error_ = "the XSETTINGS manager did not start" + fate(manager, dir_ / "xsettingsd.err");
      return;
    }
  }
  if (!options.root_colour.empty()) run_tool("xsetroot", {"-solid", options.root_colour});
  pid_t comp = -1;
  if (options.compositor) {
    comp = start({"xcompmgr"}, dir_ / "xcompmgr.err");
    if (comp < 0) {
      error_ = "xcompmgr could not be started";
      return;
    }
    children_.push_back(comp);
  }
  if (options.session_bus) {
    int bus[2];
    if (pipe(bus) != 0) {
      error_ = "pipe failed";
      return;
    }
    pid_t daemon = start({"dbus-daemon", "--session", "--nofork", "--nopidfile", "--print-address=1"},
                         dir_ / "dbus-daemon.err", bus[1]);
    close(bus[1]);
    if (daemon < 0) {
      close(bus[0]);
      error_ = "dbus-daemon could not be started";
      return;
    }
    children_.push_back(daemon);
    auto address = read_line(bus[0], std::chrono::seconds(30));
    close(bus[0]);
    if (!address || address->empty()) {
      error_ = "dbus-daemon did not report its address" + fate(daemon, dir_ / "dbus-daemon.err");
      return;
    }
    set_env("DBUS_SESSION_BUS_ADDRESS", *address);
  } else {
    // Nothing may start a bus by itself (it would outlive the test).
    set_env("DBUS_SESSION_BUS_ADDRESS", "unix:path=" + (dir_ / "no-bus").string());
  }
  if (options.compositor && !wait_for([&] { return selection_owned(display_, "_NET_WM_CM_S0"); }, std::chrono::seconds(30)))
    error_ = "the compositing manager did not start" + fate(comp, dir_ / "xcompmgr.err") + ", and the X server" +
             fate(xserver, dir_ / "xserver.err") + listeners(display_);
}

DesktopSession::~DesktopSession() {
  for (auto it = children_.rbegin(); it != children_.rend(); ++it) {
    kill(*it, SIGTERM);
    // One that ignores the request is killed, so the program still ends.
    if (!wait_child(*it, std::chrono::seconds(30))) {
      kill(*it, SIGKILL);
      int status;
      waitpid(*it, &status, 0);
    }
  }
  for (auto& [name, value] : saved_env_) {
    if (value)
      setenv(name.c_str(), value->c_str(), 1);
    else
      unsetenv(name.c_str());
  }
}

DesktopSession& DesktopSession::shared(Options options) {
  static std::unique_ptr<DesktopSession> desktop;
  if (!desktop) desktop = std::make_unique<DesktopSession>(std::move(options));
  return *desktop;
}

void DesktopSession::set_env(const std::string& name, const std::string& value) {
  if (!saved_env_.contains(name)) {
    const char* old = std::getenv(name.c_str());
    saved_env_[name] = old ? std::optional<std::string>(old) : std::nullopt;
  }
  setenv(name.c_str(), value.c_str(), 1);
}

ToolOutput run_tool(const std::string& program, const std::vector<std::string>& args) {
  auto r = platform::process::run(program, args);
  ToolOutput out;
  if (!r) {
    out.err = r.error().message;
    return out;
  }
  out.status = r->exit_code ? *r->exit_code : -1;
  out.out = std::move(r->stdout_bytes);
  out.err = std::move(r->stderr_bytes);
  return out;
}

std::string screenshot(const std::filesystem::path& scratch, int x, int y, int width, int height) {
  const std::string file = (scratch / "screenshot.png").string();
  if (run_tool("import", {"-window", "root", file}).status != 0) return {};
  auto raw = run_tool("convert", {file, "-crop", std::to_string(width) + "x" + std::to_string(height) + "+" +
                                                     std::to_string(x) + "+" + std::to_string(y),
                                  "+repage", "-depth", "8", "rgb:-"});
  return raw.status == 0 ? raw.out : std::string();
}

bool wait_for(const std::function<bool()>& condition, std::chrono::milliseconds limit) {
  auto end = std::chrono::steady_clock::now() + limit;
  for (;;) {
    if (condition()) return true;
    if (std::chrono::steady_clock::now() >= end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

std::optional<int> wait_child(pid_t pid, std::chrono::milliseconds limit) {
  int status = 0;
  pid_t got = 0;
  const bool ended = wait_for([&] {
    got = waitpid(pid, &status, WNOHANG);
    return got != 0;
  }, limit);
  if (!ended || got != pid) return std::nullopt;
  return status;
}

std::vector<pid_t> children_of(pid_t parent) {
  std::vector<pid_t> out;
  for (const auto& e : std::filesystem::directory_iterator("/proc")) {
    const std::string name = e.path().filename().string();
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream status(e.path() / "status");
    std::string line;
    while (std::getline(status, line)) {
      if (line.starts_with("PPid:")) {
        if (std::atoi(line.c_str() + 5) == parent) out.push_back(std::atoi(name.c_str()));
        break;
      }
    }
  }
  return out;
}

bool none_left_of(pid_t self, const std::vector<std::string>& prefixes, std::chrono::milliseconds limit) {
  return wait_for([&] {
    while (waitpid(-1, nullptr, WNOHANG) > 0) {
    }
    for (pid_t p : children_of(self)) {
      std::ifstream comm("/proc/" + std::to_string(p) + "/comm");
      std::string name;
      comm >> name;
      for (const auto& prefix : prefixes)
        if (name.starts_with(prefix)) return false;
    }
    return true;
  }, limit);
}

pid_t spawn_child(const std::vector<std::string>& argv, const std::map<std::string, std::string>& env_changes,
                  const std::filesystem::path& err, const std::vector<std::string>& env_removed) {
  if (argv.empty()) return -1;
  std::vector<std::string> env;
  for (char** e = environ; *e; ++e) {
    std::string entry = *e;
    const std::string name = entry.substr(0, entry.find('='));
    if (!env_changes.contains(name) && std::ranges::find(env_removed, name) == env_removed.end()) env.push_back(entry);
  }
  for (const auto& [k, v] : env_changes) env.push_back(k + "=" + v);
  std::vector<char*> args, envp;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  if (!err.empty()) posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  pid_t pid = -1;
  int rc = posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  return rc == 0 ? pid : -1;
}

}  // namespace qv::testing
