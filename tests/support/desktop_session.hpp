#pragma once
// A private desktop for tests of the gtk host: an Xvfb display (a free
// number picked by the server), a compositing manager, a session bus, and a
// HOME with XDG folders of its own, all exported into this process's
// environment while the session lives and ended with it.

#include "tests/support/fixtures.hpp"

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace qv::testing {

class DesktopSession {
 public:
  struct Options {
    bool compositor = true;
    bool session_bus = true;
    std::string root_colour = "#3366cc";  // so a clear window shows this, not black or white
    // 1: Xvfb, one 1280x800 monitor. 2: an X server with two 1024x768
    // monitors side by side, the first one primary (Xorg's dummy driver:
    // Xvfb has one output only).
    int monitors = 1;
    // Above 0: an XSETTINGS manager scales the desktop by this, as GNOME,
    // Cinnamon and MATE do at 2x (GDK takes it; GDK_SCALE stays unset).
    int desktop_scale = 0;
  };
  DesktopSession() : DesktopSession(Options{}) {}
  explicit DesktopSession(Options options);
  ~DesktopSession();
  DesktopSession(const DesktopSession&) = delete;
  DesktopSession& operator=(const DesktopSession&) = delete;

  // One desktop for the whole test program (GTK is set up once per
  // process): started at the first call with its options, ended at exit.
  static DesktopSession& shared(Options options);
  static DesktopSession& shared() { return shared(Options{}); }

  // Empty when everything started; else what failed.
  const std::string& error() const { return error_; }
  const std::string& display() const { return display_; }
  const std::filesystem::path& home() const { return dir_.path(); }

 private:
  void set_env(const std::string& name, const std::string& value);
  TempDir dir_;
  std::string error_;
  std::string display_;
  std::vector<pid_t> children_;  // ended in reverse order
  std::map<std::string, std::optional<std::string>> saved_env_;
};

struct ToolOutput {
  int status = -1;  // exit code, -1 when it could not run or was signalled
  std::string out;
  std::string err;
};
// Starts argv[0] (a name on PATH or a path) with this process's environment
// and `env_changes` over it, without the names in `env_removed`, standard
// input from /dev/null and standard error into `err` (when given); the
// child's pid, -1 when it could not start.
pid_t spawn_child(const std::vector<std::string>& argv, const std::map<std::string, std::string>& env_changes = {},
                  const std::filesystem::path& err = {}, const std::vector<std::string>& env_removed = {});

// Runs a program by name with arguments (no shell) and waits for it.
ToolOutput run_tool(const std::string& program, const std::vector<std::string>& args);

// Raw 8-bit RGB bytes of a part of the screen (import, then convert);
// empty when the tools fail.
std::string screenshot(const std::filesystem::path& scratch, int x, int y, int width, int height);

// Polls `condition` until it holds or `limit` passes; true when it held.
// For waiting on another process, never for pacing a test.
bool wait_for(const std::function<bool()>& condition, std::chrono::milliseconds limit = std::chrono::seconds(30));

// Waits up to `limit` for the child `pid` to end and returns its wait
// status; nullopt when it is still running then (it is left running).
std::optional<int> wait_child(pid_t pid, std::chrono::milliseconds limit = std::chrono::seconds(60));

// The process ids whose parent is `parent`, from /proc.
std::vector<pid_t> children_of(pid_t parent);

// Reaps the ended children of this process (a subreaper's orphans included)
// until none of them has a name beginning with one of `prefixes`; false when
// one is still there after `limit`.
bool none_left_of(pid_t self, const std::vector<std::string>& prefixes,
                  std::chrono::milliseconds limit = std::chrono::seconds(60));

}  // namespace qv::testing
