// The link handler's registration in a HOME of the test's own, with a fake
// xdg-mime on PATH that logs its calls and, like the real one on a plain
// desktop, writes the default it is given to ~/.config/mimeapps.list.
#include "platform/url_scheme.hpp"
#include "platform/process.hpp"
#include "tests/support/fixtures.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <sstream>

namespace us = platform::url_scheme;
namespace fs = std::filesystem;

namespace {

std::string read(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

void write_script(const fs::path& p, const std::string& body) {
  std::ofstream(p) << "#!/bin/sh\n" << body;
  fs::permissions(p, fs::perms::owner_all);
}

class UrlSchemeLinux : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(bin_.path());
    write_script(bin_ / "xdg-mime", "echo \"$*\" >> '" + log_.string() + "'\n"
                                    "if [ \"$1\" = default ]; then\n"
                                    "  mkdir -p \"$HOME/.config\"\n"
                                    "  printf '[Default Applications]\\n%s=%s\\n' \"$3\" \"$2\" > \"$HOME/.config/mimeapps.list\"\n"
                                    "fi\n");
  }
  std::vector<std::string> calls() {
    std::vector<std::string> out;
    std::istringstream in(read(log_));
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
  }
  fs::path entry() const { return home_.path() / ".local/share/applications/quorvelin-url-handler.desktop"; }

  qv::testing::PrivateHome home_;
  qv::testing::TempDir bin_{"qv-bin"};
  qv::testing::PathPrepend path_{bin_.path()};
  fs::path log_ = bin_ / "calls.log";
  qv::testing::EnvVar config_{"XDG_CONFIG_HOME", std::nullopt};
  qv::testing::EnvVar desktop_{"XDG_CURRENT_DESKTOP", std::nullopt};
  const fs::path exe_ = "/opt/Quorvelin Apps/quorvelin";
};

constexpr const char* kSetDefault = "default quorvelin-url-handler.desktop x-scheme-handler/quorvelin";

}  // namespace

TEST_F(UrlSchemeLinux, TheEntryIsWrittenAndMadeTheDefaultOnce) {
  ASSERT_TRUE(us::register_handler("quorvelin", "Quorvelin", exe_));
  EXPECT_EQ(read(entry()),
            "[Desktop Entry]\n"
            "Type=Application\n"
            "Name=Quorvelin\n"
            "Exec=\"/opt/Quorvelin Apps/quorvelin\" %u\n"
            "Terminal=false\n"
            "NoDisplay=true\n"
            "MimeType=x-scheme-handler/quorvelin;\n");
  EXPECT_EQ(calls(), (std::vector<std::string>{kSetDefault}));

  // A second start finds everything in place: nothing is written, set or run.
  struct stat before{}, after{};
  ASSERT_EQ(::stat(entry().c_str(), &before), 0);
  ASSERT_TRUE(us::register_handler("quorvelin", "Quorvelin", exe_));
  ASSERT_EQ(::stat(entry().c_str(), &after), 0);
  EXPECT_EQ(before.st_ino, after.st_ino);
  EXPECT_EQ(calls(), (std::vector<std::string>{kSetDefault}));
}

TEST_F(UrlSchemeLinux, AnEntryThatDiffersIsReplacedAndAnotherDefaultTakenBack) {
  ASSERT_TRUE(us::register_handler("quorvelin", "Quorvelin", exe_));
  std::ofstream(entry()) << "[Desktop Entry]\nExec=/old/place/quorvelin %u\n";
  const fs::path list = home_.path() / ".config/mimeapps.list";
  std::ofstream(list) << "[Default Applications]\nx-scheme-handler/quorvelin=other-browser.desktop;\n";
  ASSERT_TRUE(us::register_handler("quorvelin", "Quorvelin", "/new/place/quorvelin"));
  EXPECT_NE(read(entry()).find("Exec=/new/place/quorvelin %u\n"), std::string::npos);
  EXPECT_EQ(calls(), (std::vector<std::string>{kSetDefault, kSetDefault}));
  EXPECT_NE(read(list).find("x-scheme-handler/quorvelin=quorvelin-url-handler.desktop"), std::string::npos);
}

TEST_F(UrlSchemeLinux, TheDataHomeOfTheEnvironmentIsUsed) {
  qv::testing::TempDir data("qv-data");
  setenv("XDG_DATA_HOME", data.path().c_str(), 1);
  auto ok = us::register_handler("quorvelin", "Quorvelin", exe_);
  unsetenv("XDG_DATA_HOME");
  ASSERT_TRUE(ok) << ok.error().message();
  EXPECT_TRUE(fs::exists(data / "applications/quorvelin-url-handler.desktop"));
  EXPECT_FALSE(fs::exists(entry()));
}

TEST_F(UrlSchemeLinux, AFolderOfAnotherUserIsNotWrittenTo) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to give the folder away";
  fs::create_directories(entry().parent_path());
  ASSERT_EQ(::chown(entry().parent_path().c_str(), 65534, 65534), 0);
  auto ok = us::register_handler("quorvelin", "Quorvelin", exe_);
  ASSERT_FALSE(ok);
  EXPECT_NE(ok.error().message().find("is not the user's own"), std::string::npos);
  EXPECT_FALSE(fs::exists(entry()));
  EXPECT_TRUE(calls().empty());
}

TEST_F(UrlSchemeLinux, AFailingXdgMimeIsReportedAndTheEntryStays) {
  write_script(bin_ / "xdg-mime", "exit 3\n");
  auto ok = us::register_handler("quorvelin", "Quorvelin", exe_);
  ASSERT_FALSE(ok);
  EXPECT_EQ(ok.error().message(),
            "Could not make quorvelin-url-handler.desktop the handler of x-scheme-handler/quorvelin");
  EXPECT_TRUE(fs::exists(entry()));
}

TEST_F(UrlSchemeLinux, ADefaultAlreadyInTheUsersListsRunsNoXdgMime) {
  const fs::path lists = home_.path() / ".config";
  struct Case {
    const char* what;
    std::optional<std::string> desktop;  // XDG_CURRENT_DESKTOP
    std::string general;                 // ~/.config/mimeapps.list
    std::string desktop_list;            // ~/.config/gnome-mimeapps.list ("" = none)
    bool asks_xdg_mime;
  };
  const std::string ours = "quorvelin-url-handler.desktop";
  const std::vector<Case> cases = {
      {"named in the general list", std::nullopt,
       "[Default Applications]\nx-scheme-handler/quorvelin=" + ours + ";\n", "", false},
      {"spaces around the sign", std::nullopt,
       "[Default Applications]\r\nx-scheme-handler/quorvelin = " + ours + "\r\n", "", false},
      {"only an added association", std::nullopt,
       "[Added Associations]\nx-scheme-handler/quorvelin=" + ours + ";\n", "", true},
      {"another handler first", std::nullopt,
       "[Default Applications]\nx-scheme-handler/quorvelin=other.desktop;" + ours + ";\n", "", true},
      {"a longer scheme of the same start", std::nullopt,
       "[Default Applications]\nx-scheme-handler/quorvelinx=" + ours + ";\n", "", true},
      {"the desktop's own list names another", "GNOME",
       "[Default Applications]\nx-scheme-handler/quorvelin=" + ours + ";\n",
       "[Default Applications]\nx-scheme-handler/quorvelin=other.desktop;\n", true},
      {"the desktop's own list names ours", "ubuntu:GNOME", "",
       "[Default Applications]\nx-scheme-handler/quorvelin=" + ours + ";\n", false},
      {"no list at all", std::nullopt, "", "", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove_all(lists);
    fs::remove(log_);
    fs::create_directories(lists);
    if (!c.general.empty()) std::ofstream(lists / "mimeapps.list") << c.general;
    if (!c.desktop_list.empty()) std::ofstream(lists / "gnome-mimeapps.list") << c.desktop_list;
    qv::testing::EnvVar desktop("XDG_CURRENT_DESKTOP", c.desktop);
    ASSERT_TRUE(us::register_handler("quorvelin", "Quorvelin", exe_));
    EXPECT_EQ(!calls().empty(), c.asks_xdg_mime);
  }
}

TEST_F(UrlSchemeLinux, TheRealXdgMimeThenNamesOurEntry) {
  fs::remove(bin_ / "xdg-mime");
  // Everything it reads and writes stays in the private HOME.
  for (const char* name : {"XDG_CONFIG_HOME", "XDG_CONFIG_DIRS", "XDG_DATA_DIRS", "XDG_CURRENT_DESKTOP",
                           "DESKTOP_SESSION", "KDE_FULL_SESSION", "GNOME_DESKTOP_SESSION_ID"})
    unsetenv(name);
  auto ok = us::register_handler("quorvelin", "Quorvelin", exe_);
  ASSERT_TRUE(ok) << ok.error().message();
  auto query = platform::process::run("xdg-mime", {"query", "default", "x-scheme-handler/quorvelin"});
  ASSERT_TRUE(query && query->success());
  EXPECT_EQ(query->stdout_bytes, "quorvelin-url-handler.desktop\n");
  // What it wrote is read back at the next start without running it again.
  write_script(bin_ / "xdg-mime", "exit 3\n");
  auto again = us::register_handler("quorvelin", "Quorvelin", exe_);
  EXPECT_TRUE(again) << again.error().message();
}

// An install whose path needs quoting: the real xdg-open (Debian's 1.1
// takes a quoted program's quotes for part of its name) still starts it
// with the link, through the link registered in a folder of ours.
TEST_F(UrlSchemeLinux, TheRealXdgOpenStartsAnInstallWhosePathNeedsQuotes) {
  fs::remove(bin_ / "xdg-mime");
  for (const char* name : {"XDG_CONFIG_HOME", "XDG_CONFIG_DIRS", "XDG_DATA_DIRS", "XDG_CURRENT_DESKTOP",
                           "DESKTOP_SESSION", "KDE_FULL_SESSION", "GNOME_DESKTOP_SESSION_ID", "BROWSER"})
    unsetenv(name);
  qv::testing::EnvVar display("DISPLAY", ":97");  // only looked at: xdg-open opens links on a desktop
  const fs::path install = bin_ / "Quorvelin Apps";
  fs::create_directories(install);
  const fs::path opened = bin_ / "opened.log";
  write_script(install / "quorvelin", "printf '%s\\n' \"$@\" >> '" + opened.string() + "'\n");
  const fs::path ours = home_.path() / ".local/share/com.quorvelin.desktop";

  auto ok = us::register_handler("quorvelin", "Quorvelin", install / "quorvelin", ours);
  ASSERT_TRUE(ok) << ok.error().message();
  const fs::path link = ours / "quorvelin-url-handler";
  EXPECT_EQ(fs::read_symlink(link), install / "quorvelin");
  EXPECT_NE(read(entry()).find("Exec=" + link.string() + " %u\n"), std::string::npos) << read(entry());
  struct stat st{};
  ASSERT_EQ(::stat(ours.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);

  const std::string url = "quorvelin://auth?token=abc.def&x=1";
  auto run = platform::process::run("xdg-open", {url});
  ASSERT_TRUE(run) << run.error().message;
  EXPECT_EQ(run->exit_code, 0) << run->stderr_bytes;
  EXPECT_EQ(read(opened), url + "\n");

  // Moved, the install is followed at the next start; the entry stays.
  const fs::path moved = bin_ / "Other Place";
  fs::rename(install, moved);
  ASSERT_TRUE(us::register_handler("quorvelin", "Quorvelin", moved / "quorvelin", ours));
  EXPECT_EQ(fs::read_symlink(link), moved / "quorvelin");

  // Where the link itself would need quotes, the entry names the install
  // quoted, as the desktop entry rules want it (see the README).
  ASSERT_TRUE(us::register_handler("quorvelin", "Quorvelin", exe_, bin_ / "a folder"));
  EXPECT_NE(read(entry()).find("Exec=\"/opt/Quorvelin Apps/quorvelin\" %u\n"), std::string::npos);
  EXPECT_FALSE(fs::exists(bin_ / "a folder"));
}

TEST(UrlSchemeEntry, WhatXdgOpenRunsBare) {
  for (const char* bare : {"/usr/bin/quorvelin", "/opt/q-1.0/bin_x/q+", "/home/jos\xC3\xA9/q", "/a,b@c=d:e/q"})
    EXPECT_TRUE(us::runs_bare(bare)) << bare;
  for (const char* quoted : {"/home/a b/q", "/x/~q", "/x/100%/q", "/x/[ab]/q", "/x/*", "/x/q;rm", "/x/'q'", ""})
    EXPECT_FALSE(us::runs_bare(quoted)) << quoted;
}

TEST(UrlSchemeEntry, ExecArgumentsSurviveTheDesktopEntryEscapes) {
  struct Case {
    const char* path;
    const char* exec;
  };
  const Case cases[] = {
      {"/usr/bin/quorvelin", "/usr/bin/quorvelin"},
      {"/opt/q-1.0/bin_x/quorvelin+", "/opt/q-1.0/bin_x/quorvelin+"},
      {"/x/~q", R"("/x/~q")"},
      {"/x/q;rm", R"("/x/q;rm")"},
      {"/home/a b/q", R"("/home/a b/q")"},
      {R"(/x/"q")", R"("/x/\\"q\\"")"},
      {"/x/$HOME/`id`", R"("/x/\\$HOME/\\`id\\`")"},
      {R"(/x/back\slash)", R"("/x/back\\\\slash")"},
      {"/x/100%/q", "/x/100%%/q"},
      {"/x/100% q", R"("/x/100%% q")"},
  };
  for (const auto& c : cases) EXPECT_EQ(us::exec_argument(c.path), c.exec) << c.path;
}

TEST(UrlSchemeEntry, WhatAnEntryCannotCarryIsRefused) {
  EXPECT_FALSE(us::desktop_entry("Quorvelin", "Quorvelin", "/q"));   // schemes are lower case here
  EXPECT_FALSE(us::desktop_entry("quor velin", "Quorvelin", "/q"));
  EXPECT_FALSE(us::desktop_entry("quorvelin/../x", "Quorvelin", "/q"));
  EXPECT_FALSE(us::desktop_entry("quorvelin", "Quor\nExec=evil", "/q"));
  EXPECT_FALSE(us::desktop_entry("quorvelin", "Quorvelin", "/q\n/evil"));
  EXPECT_FALSE(us::desktop_entry("quorvelin", "Quorvelin", "relative/q"));
  EXPECT_TRUE(us::desktop_entry("quorvelin", "Quorvelin", "/q"));
}
