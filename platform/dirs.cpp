/*
 * Picks the user data folder from values handed in rather than the environment: an absolute XDG
 * data home wins, else a home folder plus ".local/share".
 */
#include "platform/dirs.hpp"

namespace platform::dirs {

namespace {
bool usable(const char* p) { return p != nullptr && p[0] == '/'; }
}  // namespace

std::optional<std::filesystem::path> resolve_user_data_dir(const char* xdg_data_home, const char* home,
                                                           const char* account_home) {
  // The XDG base-directory rules ignore a relative $XDG_DATA_HOME.
  if (usable(xdg_data_home)) return std::filesystem::path(xdg_data_home);
  // Only an empty or unset home falls back to the account's; a relative home "x" gives nullopt
  // even when account_home is "/home/x".
  const char* h = (home != nullptr && home[0] != '\0') ? home : account_home;
  if (!usable(h)) return std::nullopt;
  return std::filesystem::path(h) / ".local" / "share";
}

}  // namespace platform::dirs
