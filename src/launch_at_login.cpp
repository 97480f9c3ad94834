/*
 * Adds or removes the login entry for the running executable, read from /proc/self/exe, as a
 * LaunchAgent named Quorvelin. Each step that fails prints one line and stops, and the caller is
 * told nothing.
 */
#include "src/launch_at_login.hpp"

#include "base/diag.hpp"
#include "base/text.hpp"
#include "platform/auto_launch.hpp"

#include <filesystem>
#include <string>
#include <system_error>

namespace launch_at_login {

namespace {

// The running executable's path, read from the kernel's link.
qv::Result<std::string> current_exe() {
  std::error_code ec;
  auto path = std::filesystem::read_symlink("/proc/self/exe", ec);
  // Reading the link fails where /proc is not mounted, and the failure arrives as the error code's
  // message.
  if (ec) return qv::fail(ec.message());
  return path.string();
}

}  // namespace

void apply(bool on) {
  auto exe = current_exe();
  if (!exe) {
    qv::eprintln("Could not determine executable path for auto-launch: {}", exe.error().message());
    return;
  }
  namespace al = platform::auto_launch;
  auto launcher = al::build("Quorvelin", qv::utf8_lossy(*exe), al::Mode::LaunchAgent);
  if (!launcher) {
    qv::eprintln("Failed to build auto-launcher: {}", launcher.error().message());
    return;
  }
  // The same launcher serves both directions; the outcome is only printed.
  auto ok = on ? al::enable(*launcher) : al::disable(*launcher);
  if (!ok) qv::eprintln("Auto-launch {} failed: {}", on ? "enable" : "disable", ok.error().message());
}

}  // namespace launch_at_login
