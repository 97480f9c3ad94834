#pragma once
// Launch at login for the running executable, under the application's name.
// The set-up routine switches it on at start when the setting asks for it;
// saving the settings from the interface applies the switch at once, both
// ways, so turning it off in the settings view really stops the launches.

namespace launch_at_login {

// any thread. Installs (`on`) or removes the entry for this executable.
// Each failure is one line on standard error: "Could not determine
// executable path for auto-launch: {}", "Failed to build auto-launcher: {}"
// or "Auto-launch {} failed: {}" with "enable" or "disable".
void apply(bool on);

}  // namespace launch_at_login
