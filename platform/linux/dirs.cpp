/*
 * Finds the user's data folder. An absolute $XDG_DATA_HOME or a non-empty $HOME is passed on as it
 * stands; only when both fail is the account database asked.
 */
#include "platform/dirs.hpp"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <vector>

namespace platform::dirs {

namespace {
// The account database's home folder, for processes started without $HOME.
std::string account_home() {
  long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
  // sysconf gives -1 when the system sets no limit, so 16384 bytes is used instead.
  std::vector<char> buf(size > 0 ? static_cast<size_t>(size) : 16384);
  passwd pw{};
  passwd* found = nullptr;
  // A failed lookup, a missing entry or no home folder gives an empty string, passed on as null.
  if (::getpwuid_r(::getuid(), &pw, buf.data(), buf.size(), &found) != 0 || found == nullptr ||
      found->pw_dir == nullptr)
    return {};
  return found->pw_dir;
}
}  // namespace

std::optional<std::filesystem::path> user_data_dir() {
  const char* xdg = std::getenv("XDG_DATA_HOME");
  const char* home = std::getenv("HOME");
  if (xdg != nullptr && xdg[0] == '/') return resolve_user_data_dir(xdg, home, nullptr);
  if (home != nullptr && home[0] != '\0') return resolve_user_data_dir(xdg, home, nullptr);
  std::string fallback = account_home();
  return resolve_user_data_dir(xdg, home, fallback.empty() ? nullptr : fallback.c_str());
}

}  // namespace platform::dirs
