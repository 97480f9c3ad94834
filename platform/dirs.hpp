#pragma once
// The user's application-data folder (where per-user application folders
// live). Linux: $XDG_DATA_HOME when it is an absolute path, else
// $HOME/.local/share. Nothing is created.

#include <filesystem>
#include <optional>
#include <string_view>

namespace platform::dirs {

// any thread. nullopt when no home folder can be determined.
std::optional<std::filesystem::path> user_data_dir();

// any thread. The rule both backends share, given the environment's values
// (null for an unset variable) and, when $HOME gives nothing, the account
// database's home folder (null when unknown).
std::optional<std::filesystem::path> resolve_user_data_dir(const char* xdg_data_home, const char* home,
                                                           const char* account_home);

}  // namespace platform::dirs
