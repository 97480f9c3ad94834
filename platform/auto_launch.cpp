/*
 * Checks the launcher's name and path before any backend uses them, returning the first failing
 * check as an error, else the three values moved into an AutoLaunch.
 */
#include "platform/auto_launch.hpp"

namespace platform::auto_launch {

qv::Result<AutoLaunch> checked_launcher(std::string app_name, std::string app_path, Mode mode) {
  if (app_name.empty()) return qv::fail("the application name is empty");
  // The two-character string_view puts the NUL byte in the searched set, so "a/b" and a name
  // holding NUL are both refused.
  if (app_name == "." || app_name == ".." || app_name.find_first_of(std::string_view("/\0", 2)) != std::string::npos)
    return qv::fail("the application name cannot name a file");
  if (app_path.empty()) return qv::fail("the application path is empty");
  if (app_path.find('\0') != std::string::npos) return qv::fail("the application path holds a NUL byte");
  return AutoLaunch{std::move(app_name), std::move(app_path), mode};
}

}  // namespace platform::auto_launch
