// The system command that opens a URL: on Linux xdg-open with the URL as its
// one argument, never through a shell.

#include "platform/process.hpp"
#include "tests/support/fixtures.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <unistd.h>

using qv::testing::PathPrepend;
using qv::testing::TempDir;

TEST(OpenUrlLinux, RunsXdgOpenWithTheUrlAsItsOneArgument) {
  TempDir bin("qv-bin");
  {
    std::ofstream out(bin / "xdg-open");
    // Written aside and renamed, so the test never reads a half-written file.
    out << "#!/bin/sh\nd=\"$(dirname \"$0\")\"\nprintf '%s|%s\\n' \"$#\" \"$1\" > \"$d/opened.part\" && mv \"$d/opened.part\" \"$d/opened\"\n";
  }
  std::filesystem::permissions(bin / "xdg-open", std::filesystem::perms::owner_all);
  PathPrepend path(bin.path());
  const std::string url = "https://example.test/a b?x=1&y=$(reboot);`id`";
  ASSERT_TRUE(platform::process::open_url(url));
  for (int i = 0; i < 12000 && !std::filesystem::exists(bin / "opened"); ++i) ::usleep(5000);
  std::ifstream in(bin / "opened");
  std::stringstream ss;
  ss << in.rdbuf();
  EXPECT_EQ(ss.str(), "1|" + url + "\n");
}

TEST(OpenUrlLinux, AMissingOpenerIsAnError) {
  TempDir empty("qv-empty");
  const char* old = std::getenv("PATH");
  std::string saved = old ? old : "";
  ::setenv("PATH", empty.path().c_str(), 1);
  auto r = platform::process::open_url("https://example.test/");
  ::setenv("PATH", saved.c_str(), 1);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, platform::process::SpawnErrorKind::NotFound);
}
