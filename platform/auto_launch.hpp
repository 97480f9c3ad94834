#pragma once
// Launch at login for the running executable under an application name.
// The macOS helper installs a launch agent; on Linux (platform/linux) it is
// an XDG autostart entry "$XDG_CONFIG_HOME/autostart/<name>.desktop" (else
// "~/.config/autostart/"); platform/fake keeps it in memory.

#include "base/error.hpp"

#include <string>

namespace platform::auto_launch {

enum class Mode { LaunchAgent, AppleScript };

struct AutoLaunch {
  std::string app_name;
  std::string app_path;
  Mode mode = Mode::LaunchAgent;
};

// any thread. Fails on an empty name or path, or a name that cannot be a file name.
qv::Result<AutoLaunch> build(std::string app_name, std::string app_path, Mode mode);
// any thread. The checks of build, shared by the backends.
qv::Result<AutoLaunch> checked_launcher(std::string app_name, std::string app_path, Mode mode);
// any thread. Installs the entry (replacing one of the same name), written whole or not at all.
qv::Result<void> enable(const AutoLaunch& launcher);
// any thread. Removes the entry; no entry is no failure.
qv::Result<void> disable(const AutoLaunch& launcher);
// any thread
qv::Result<bool> is_enabled(const AutoLaunch& launcher);

}  // namespace platform::auto_launch
