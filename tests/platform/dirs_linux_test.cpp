// The Linux application-data folder: $XDG_DATA_HOME when absolute, else
// $HOME/.local/share, else the account database's home folder.

#include "platform/dirs.hpp"

#include <gtest/gtest.h>
#include <pwd.h>
#include <unistd.h>

#include <cstdlib>

namespace dirs = platform::dirs;

// Each step takes away the source that won before, so the next one shows: a relative XDG_DATA_HOME
// is passed over for HOME, and an empty or unset HOME both fall through to the passwd entry of the
// real user id.
TEST(UserDataDirLinux, EnvironmentThenAccountDatabase) {
  ::setenv("XDG_DATA_HOME", "/x/data", 1);
  ::setenv("HOME", "/h", 1);
  EXPECT_EQ(dirs::user_data_dir(), std::filesystem::path("/x/data"));
  ::setenv("XDG_DATA_HOME", "relative", 1);
  EXPECT_EQ(dirs::user_data_dir(), std::filesystem::path("/h/.local/share"));
  ::unsetenv("XDG_DATA_HOME");
  ::setenv("HOME", "", 1);
  const passwd* pw = ::getpwuid(::getuid());
  ASSERT_NE(pw, nullptr);
  EXPECT_EQ(dirs::user_data_dir(), std::filesystem::path(pw->pw_dir) / ".local/share");
  ::unsetenv("HOME");
  EXPECT_EQ(dirs::user_data_dir(), std::filesystem::path(pw->pw_dir) / ".local/share");
}

// The same rule on explicit values: with all three absent or empty there is no folder, and a
// relative second value ends the search with nothing instead of falling through to the third.
TEST(UserDataDirLinux, SharedRule) {
  EXPECT_EQ(dirs::resolve_user_data_dir(nullptr, nullptr, nullptr), std::nullopt);
  EXPECT_EQ(dirs::resolve_user_data_dir("", "", ""), std::nullopt);
  EXPECT_EQ(dirs::resolve_user_data_dir(nullptr, "relative/home", "/acct"), std::nullopt);
  EXPECT_EQ(dirs::resolve_user_data_dir(nullptr, nullptr, "/acct"), std::filesystem::path("/acct/.local/share"));
  EXPECT_EQ(dirs::resolve_user_data_dir("/xdg", nullptr, nullptr), std::filesystem::path("/xdg"));
}
