// Launch at login as an XDG autostart entry, in a temporary HOME: where it
// goes, that it is replaced whole, and that its Exec line starts the right
// program for paths with blanks, quotes, '%', '$' and backslashes (checked
// by GLib's own launcher, gio).

#include "platform/auto_launch.hpp"
#include "tests/support/fixtures.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <unistd.h>

namespace al = platform::auto_launch;
using qv::testing::PrivateHome;
using qv::testing::TempDir;

namespace {

std::string read(const std::filesystem::path& p) {
  std::ifstream in(p);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

}  // namespace

TEST(AutoLaunchLinux, EnableWritesTheEntryAndDisableRemovesIt) {
  PrivateHome home;
  ::unsetenv("XDG_CONFIG_HOME");
  auto l = al::build("Quorvelin", "/opt/quorvelin/quorvelin", al::Mode::LaunchAgent);
  ASSERT_TRUE(l);
  const auto entry = home.path() / ".config/autostart/Quorvelin.desktop";
  EXPECT_EQ(al::is_enabled(*l), false);
  ASSERT_TRUE(al::enable(*l));
  EXPECT_EQ(al::is_enabled(*l), true);
  std::string text = read(entry);
  EXPECT_TRUE(text.starts_with("[Desktop Entry]\nType=Application\n")) << text;
  EXPECT_NE(text.find("\nExec=\"/opt/quorvelin/quorvelin\"\n"), std::string::npos) << text;
  ASSERT_TRUE(al::enable(*l));  // again: replaced, no temporary left behind
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(entry.parent_path()), {}), 1);
  ASSERT_TRUE(al::disable(*l));
  EXPECT_FALSE(std::filesystem::exists(entry));
  EXPECT_TRUE(al::disable(*l));  // nothing to remove is no failure
}

TEST(AutoLaunchLinux, XdgConfigHomeWinsWhenAbsolute) {
  PrivateHome home;
  TempDir config("qv-xdg");
  ::setenv("XDG_CONFIG_HOME", config.path().c_str(), 1);
  auto l = al::build("Quorvelin", "/bin/true", al::Mode::LaunchAgent);
  ASSERT_TRUE(al::enable(*l));
  EXPECT_TRUE(std::filesystem::exists(config.path() / "autostart/Quorvelin.desktop"));
  ::setenv("XDG_CONFIG_HOME", "relative/dir", 1);  // not absolute: ignored
  ASSERT_TRUE(al::enable(*l));
  EXPECT_TRUE(std::filesystem::exists(home.path() / ".config/autostart/Quorvelin.desktop"));
  ::unsetenv("XDG_CONFIG_HOME");
}

TEST(AutoLaunchLinux, BadNamesAndPathsAreRefused) {
  for (const char* name : {"", ".", "..", "a/b"}) EXPECT_FALSE(al::build(name, "/bin/true", al::Mode::LaunchAgent)) << name;
  EXPECT_FALSE(al::build("Quorvelin", "", al::Mode::LaunchAgent));
}

TEST(AutoLaunchLinux, TheExecLineStartsTheRightProgram) {
  PrivateHome home;
  ::unsetenv("XDG_CONFIG_HOME");
  TempDir dir("qv-exec");
  // No '%' here: GLib checks the program's path before it turns "%%" back
  // into '%' (the doubling itself is checked below).
  const std::string odd = "my \"odd\" $HOME `x` back\\slash";
  std::filesystem::create_directories(dir.path() / odd);
  const auto program = dir.path() / odd / "quorvelin";
  const auto marker = dir.path() / "started";
  {
    std::ofstream out(program);
    out << "#!/bin/sh\necho \"$0|$#\" > '" << marker.string() << "'\n";
  }
  std::filesystem::permissions(program, std::filesystem::perms::owner_all);
  auto l = al::build("Quorvelin", program.string(), al::Mode::LaunchAgent);
  ASSERT_TRUE(l);
  ASSERT_TRUE(al::enable(*l));
  const auto entry = home.path() / ".config/autostart/Quorvelin.desktop";
  std::string cmd = "gio launch '" + entry.string() + "' >/dev/null 2>&1";
  ASSERT_EQ(std::system(cmd.c_str()), 0);
  for (int i = 0; i < 1000 && !std::filesystem::exists(marker); ++i) ::usleep(5000);
  EXPECT_EQ(read(marker), program.string() + "|0\n");

  auto pct = al::build("Quorvelin", "/opt/100% q/quorvelin", al::Mode::LaunchAgent);
  ASSERT_TRUE(al::enable(*pct));
  EXPECT_NE(read(entry).find("\nExec=\"/opt/100%% q/quorvelin\"\n"), std::string::npos) << read(entry);
}
