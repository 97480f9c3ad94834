#pragma once
// A virtual X display of a test program's own: Xvfb on the first free
// display number (the server picks it and reports it through -displayfd),
// DISPLAY pointing at it for the fixture's lifetime. GTK is kept off the
// session bus (no accessibility bus, settings in memory), so no bus is
// needed.

#include <chrono>
#include <filesystem>
#include <functional>
#include <string>
#include <sys/types.h>
#include <vector>

namespace qv::testing {

class XDisplay {
 public:
  XDisplay();  // throws when Xvfb cannot be started
  ~XDisplay();
  XDisplay(const XDisplay&) = delete;
  XDisplay& operator=(const XDisplay&) = delete;

  const std::string& name() const { return name_; }  // ":N"
  pid_t pid() const { return pid_; }                  // the server's (to stop it: a server that hangs)

  // One display for the whole test program (GTK binds to one display per
  // process); started at the first call, stopped at exit.
  static XDisplay& shared();

 private:
  pid_t pid_ = -1;
  std::string name_;
  std::string old_display_;
  bool had_display_ = false;
};

// The window that owns `selection` ("PRIMARY", "CLIPBOARD") now; 0: none.
unsigned long selection_owner(const std::string& selection);

// Waits (up to `limit`) until the owner of `selection` is not `owner`.
bool wait_owner_change(const std::string& selection, unsigned long owner,
                       std::chrono::milliseconds limit = std::chrono::seconds(10));

// xclip owning `selection` with the bytes of `file` as `target`, in the
// foreground until it loses the selection or the fixture ends.
class XclipOwner {
 public:
  XclipOwner(const std::string& selection, const std::string& target, const std::filesystem::path& file);
  ~XclipOwner();
  XclipOwner(const XclipOwner&) = delete;
  XclipOwner& operator=(const XclipOwner&) = delete;
  void stop();  // ends it and, while it still owns the selection, waits until it is let go

 private:
  std::string selection_;
  pid_t pid_ = -1;
  unsigned long owned_ = 0;  // its window
};

// What xclip reads from `selection` as `target` (empty when it fails). An
// owner in this process answers only while its loop runs, so `iterate` runs
// one step of that loop until xclip is done, and `wake` ends a step that
// waits (GLib: g_main_context_iteration and g_main_context_wakeup).
std::string xclip_read(const std::string& selection, const std::string& target,
                       const std::function<void()>& iterate, const std::function<void()>& wake);

// An XSETTINGS manager (xsettingsd) on the display of DISPLAY publishing
// Gdk/WindowScalingFactor `scale` among a string, other integers and
// colours, as GNOME, Cinnamon and MATE scale a HiDPI desktop; up once its
// selection is owned, ended with the fixture. For programs without GTK.
class XSettingsManager {
 public:
  explicit XSettingsManager(int scale);  // throws when it does not come up
  ~XSettingsManager();
  XSettingsManager(const XSettingsManager&) = delete;
  XSettingsManager& operator=(const XSettingsManager&) = delete;

 private:
  std::filesystem::path config_;
  pid_t pid_ = -1;
  unsigned long owner_ = 0;
};

// A client of its own that takes `selection` and never answers a request:
// an owner that has hung.
class SilentOwner {
 public:
  explicit SilentOwner(const std::string& selection);
  ~SilentOwner();
  SilentOwner(const SilentOwner&) = delete;
  SilentOwner& operator=(const SilentOwner&) = delete;

 private:
  void* display_ = nullptr;
};

}  // namespace qv::testing
