/*
 * Keeps launch-at-login entries in a process-wide map guarded by one mutex, so the real build,
 * enable, disable and is_enabled calls and the fake controls below share the same state. A failure
 * set by a test makes the matching call return an error until reset or changed.
 */
#include "platform/fake/auto_launch_fake.hpp"

#include <mutex>

namespace platform::auto_launch {

namespace {
std::mutex mu;
std::map<std::string, std::string> entries;
fake::Failures failures;
int enables = 0;
}  // namespace

qv::Result<AutoLaunch> build(std::string app_name, std::string app_path, Mode mode) {
  {
    std::lock_guard lock(mu);
    // The lock covers only the failure check; checked_launcher runs after it is released.
    if (failures.build) return qv::fail("the launch agent helper could not be made");
  }
  return checked_launcher(std::move(app_name), std::move(app_path), mode);
}

qv::Result<void> enable(const AutoLaunch& l) {
  std::lock_guard lock(mu);
  // Counted before the failure check, so a failed enable still counts toward enable_calls.
  enables++;
  if (failures.enable) return qv::fail("the launch agent could not be installed");
  entries[l.app_name] = l.app_path;
  return {};
}

qv::Result<void> disable(const AutoLaunch& l) {
  std::lock_guard lock(mu);
  if (failures.disable) return qv::fail("the launch agent could not be removed");
  entries.erase(l.app_name);
  return {};
}

qv::Result<bool> is_enabled(const AutoLaunch& l) {
  std::lock_guard lock(mu);
  return entries.count(l.app_name) != 0;
}

namespace fake {
void reset() {
  std::lock_guard lock(mu);
  entries.clear();
  failures = {};
  enables = 0;
}
void set_failures(Failures f) {
  std::lock_guard lock(mu);
  failures = f;
}
std::map<std::string, std::string> installed() {
  std::lock_guard lock(mu);
  return entries;
}
int enable_calls() {
  std::lock_guard lock(mu);
  return enables;
}
}  // namespace fake

}  // namespace platform::auto_launch
