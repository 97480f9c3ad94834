#include "platform/dirs.hpp"

#include <cstdlib>

namespace platform::dirs {

// Tests give the process a temporary $HOME (or $XDG_DATA_HOME). Unlike the
// Linux backend there is no account-database fallback, so a test can unset
// both to see how callers handle a missing home folder.
std::optional<std::filesystem::path> user_data_dir() {
  return resolve_user_data_dir(std::getenv("XDG_DATA_HOME"), std::getenv("HOME"), nullptr);
}

}  // namespace platform::dirs
