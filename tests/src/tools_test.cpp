// The speech command and the desktop tools with fake `say`, `osascript` and
// `screencapture` first on PATH: the exact arguments, exit statuses, the
// trimming rules, the screenshot file's removal and the base64 of its bytes.

#include "src/ai_chat.hpp"
#include "src/tools.hpp"

#include "tests/support/fixtures.hpp"

#include <gtest/gtest.h>
#include <sodium.h>

#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <optional>
#include <set>
#include <sstream>

#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace fs = std::filesystem;

namespace {

// Reads the whole file in binary, so NUL bytes and bytes outside UTF-8 come back unchanged.
std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// The arguments a fake recorded, one NUL-terminated string each.
std::vector<std::string> split_nul(const std::string& bytes) {
  // A string with no terminating NUL yields nothing, because bytes after the last NUL are dropped;
  // for example "a\0\0" gives {"a", ""}.
  std::vector<std::string> out;
  std::size_t start = 0;
  for (std::size_t i = 0; i < bytes.size(); ++i)
    if (bytes[i] == '\0') {
      out.push_back(bytes.substr(start, i - start));
      start = i + 1;
    }
  return out;
}

using qv::testing::EnvVar;

// Members construct in declaration order, so both folders exist before PATH and TMPDIR point at
// them, and args_log_ can be built from tmp_.
class ToolsTest : public ::testing::Test {
 protected:
  qv::testing::TempDir bin_{"qv-tools-bin"};
  qv::testing::TempDir tmp_{"qv-tools-tmp"};
  qv::testing::PathPrepend on_path_{bin_.path()};
  EnvVar tmpdir_{"TMPDIR", tmp_.path().string()};
  const fs::path args_log_ = tmp_ / "args.log";

  // A fake tool that records its arguments, then runs `script`.
  void tool(const std::string& name, const std::string& script, mode_t mode = 0755) {
    // The script truncates args.log on every run, so recorded_args shows only the latest call.
    // Passing mode 0644 leaves the file unrunnable.
    fs::path p = bin_ / name;
    std::ofstream(p) << "#!/bin/sh\nfor a in \"$@\"; do printf '%s\\0' \"$a\"; done > '" << args_log_.string()
                     << "'\n"
                     << script << "\n";
    ::chmod(p.c_str(), mode);
  }
  // The arguments of the latest run of whichever fake tool ran last.
  std::vector<std::string> recorded_args() { return split_nul(read_file(args_log_)); }
};

// ---- get_active_app --------------------------------------------------------------------

TEST_F(ToolsTest, ActiveAppAsksOsascriptForTheFrontmostProcess) {
  // Pinning the length makes any change to the frontmost-app script show up here. The argument
  // check below uses the constant itself.
  EXPECT_EQ(tools::kFrontmostAppScript.size(), 97u);
  struct Case {
    const char* what;
    std::string script;
    std::optional<std::string> name;
    std::string error;
  };
  // On success stdout is trimmed, Unicode white space included, and bytes that are not UTF-8
  // become U+FFFD. On a non-zero status or a signal, stdout is dropped and trimmed stderr follows
  // "osascript error: ".
  const Case cases[] = {
      {"a name and its line break", "printf 'Safari\\n'", "Safari", ""},
      {"white space around", "printf ' \\t Visual Studio Code \\r\\n\\n'", "Visual Studio Code", ""},
      {"Unicode white space around", "printf '\\342\\200\\203Finder\\302\\240\\n'", "Finder", ""},
      {"not UTF-8", "printf 'App\\377\\n'", "App\uFFFD", ""},
      {"stderr is ignored on success", "printf 'Mail\\n'; printf 'warning\\n' >&2", "Mail", ""},
      {"an error status", "printf 'partial'; printf '  execution error: Not authorized (-1743)\\n' >&2; exit 1",
       std::nullopt, "Failed to get active app: osascript error: execution error: Not authorized (-1743)"},
      {"an error without text", "exit 2", std::nullopt, "Failed to get active app: osascript error: "},
      {"an error not in UTF-8", "printf 'bad \\377\\n' >&2; exit 1", std::nullopt,
       "Failed to get active app: osascript error: bad \uFFFD"},
      {"ended by a signal", "printf 'killed\\n' >&2; kill -9 $$", std::nullopt,
       "Failed to get active app: osascript error: killed"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // The fake tool is rewritten for each case, so a case cannot see the previous script.
    tool("osascript", c.script);
    auto r = tools::get_active_app();
    if (c.name) {
      ASSERT_TRUE(r) << r.error();
      EXPECT_EQ(*r, *c.name);
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error(), c.error);
    }
    // Even failed runs must have received exactly "-e" and the script, as separate arguments.
    EXPECT_EQ(recorded_args(), (std::vector<std::string>{"-e", std::string(tools::kFrontmostAppScript)}));
  }
}

TEST_F(ToolsTest, ToolsThatCannotBeStartedGiveTheSystemsReason) {
  {
    // PATH holds only the empty bin folder, so neither tool can be found. A start failure reads
    // "failed:" plus the system's message, where a tool's own failure reads "error:".
    EnvVar only_empty_dir("PATH", bin_.path().string());
    EXPECT_EQ(tools::get_active_app().error(), "Failed to get active app: osascript failed: No such file or directory");
    EXPECT_EQ(tools::take_screenshot_cmd().error(), "Screenshot failed: screencapture failed: No such file or directory");
  }
  // The files exist now but are not executable, so starting them gives EACCES.
  tool("osascript", "printf 'x'", 0644);
  tool("screencapture", "exit 0", 0644);
  EXPECT_EQ(tools::get_active_app().error(), "Failed to get active app: osascript failed: Permission denied");
  EXPECT_EQ(tools::take_screenshot_cmd().error(), "Screenshot failed: screencapture failed: Permission denied");
}

// ---- take_screenshot_cmd ---------------------------------------------------------------

// The capture folders the screenshot left in the temporary folder.
std::vector<fs::path> capture_folders(const fs::path& tmp) {
  // Lists leftovers carrying the capture-folder prefix; an empty result means every attempt
  // removed its own folder.
  std::vector<fs::path> out;
  for (const auto& e : fs::directory_iterator(tmp))
    if (e.path().filename().string().starts_with("quorvelin-screenshot-")) out.push_back(e.path());
  return out;
}

TEST_F(ToolsTest, ScreenshotIsTheCapturedFileInBase64AndTheFileGoes) {
  // Every byte value, so that nothing is lost as text.
  std::string bytes = "\x89PNG\r\n\x1a\n";
  for (int i = 0; i < 256; ++i) bytes.push_back(static_cast<char>(i));
  const fs::path fixture = bin_ / "capture.bin";
  std::ofstream(fixture, std::ios::binary) << bytes;
  // The tool also notes the mode and the entries of the folder it writes into.
  const fs::path folder_log = bin_ / "folder.log";
  // $4 is the output path; the script copies the fixture there, then logs the folder's mode and
  // entries while the file still exists.
  tool("screencapture", "cp '" + fixture.string() + "' \"$4\"; { stat -c %a \"$(dirname \"$4\")\"; ls -A \"$(dirname \"$4\")\"; } > '" +
                            folder_log.string() + "'");

  auto r = tools::take_screenshot_cmd();
  ASSERT_TRUE(r) << r.error();
  auto args = recorded_args();
  // Exactly "-x", "-t", "png" and the output path, in that order.
  ASSERT_EQ(args.size(), 4u);
  EXPECT_EQ((std::vector<std::string>(args.begin(), args.begin() + 3)), (std::vector<std::string>{"-x", "-t", "png"}));
  // "quorvelin_screenshot.png" in a fresh folder of the capture's own in the temporary folder.
  const fs::path shot = args[3];
  EXPECT_EQ(shot.filename(), "quorvelin_screenshot.png");
  EXPECT_EQ(shot.parent_path().parent_path(), tmp_.path());
  EXPECT_TRUE(shot.parent_path().filename().string().starts_with("quorvelin-screenshot-")) << shot;
  // The folder is private to the user (700) and holds only the screenshot while the tool runs.
  EXPECT_EQ(read_file(folder_log), "700\nquorvelin_screenshot.png\n");
  // After returning, the folder is gone along with the file.
  EXPECT_FALSE(fs::exists(shot.parent_path()));
  EXPECT_TRUE(r->starts_with("iVBORw0KGgo")) << *r;  // the PNG signature, standard alphabet
  // 8 + 256 = 264 bytes, which is exactly 88 groups of three, so (264 + 2) / 3 * 4 = 352
  // characters with no padding.
  EXPECT_EQ(r->size(), (bytes.size() + 2) / 3 * 4);
  std::string decoded(bytes.size(), '\0');
  std::size_t len = 0;
  // Decodes with the standard alphabet and padding; a result of 0 means the text is valid base64.
  ASSERT_EQ(sodium_base642bin(reinterpret_cast<unsigned char*>(decoded.data()), decoded.size(), r->data(), r->size(),
                              nullptr, &len, nullptr, sodium_base64_VARIANT_ORIGINAL),
            0);
  decoded.resize(len);
  EXPECT_EQ(decoded, bytes);

  // Short files show the padding; each capture has a folder of its own.
  std::ofstream(fixture, std::ios::binary | std::ios::trunc) << "ab";
  // Two bytes fill one group short, so "ab" encodes as "YWI=" with one pad character.
  EXPECT_EQ(tools::take_screenshot_cmd().value(), "YWI=");
  // A second capture gets a different path, so no folder is reused.
  EXPECT_NE(recorded_args().at(3), shot.string());
  EXPECT_TRUE(capture_folders(tmp_.path()).empty());
}

TEST_F(ToolsTest, WhatOthersPutInTheTemporaryFolderIsNeverUsed) {
  // Names another user could have made first in a shared temporary folder.
  const fs::path victim = bin_ / "victim";
  std::ofstream(victim) << "not the screenshot";
  // A directory at the bare file name and a link carrying the folder prefix, both left in TMPDIR
  // beforehand.
  fs::create_directory(tmp_ / "quorvelin_screenshot.png");
  fs::create_symlink(victim, tmp_ / "quorvelin-screenshot-link");
  tool("screencapture", "printf 'new' > \"$4\"");
  // The capture still works ("new" is "bmV3"), in a folder of its own rather than at TMPDIR's top
  // level.
  EXPECT_EQ(tools::take_screenshot_cmd().value(), "bmV3");
  EXPECT_NE(fs::path(recorded_args().at(3)).parent_path(), tmp_.path());
  // The link's target is neither read nor written.
  EXPECT_EQ(read_file(victim), "not the screenshot");
  EXPECT_TRUE(fs::is_directory(tmp_ / "quorvelin_screenshot.png"));
}

TEST_F(ToolsTest, ScreenshotFailures) {
  const fs::path secret = bin_ / "secret";
  std::ofstream(secret) << "another file";
  struct Case {
    const char* what;
    std::string script;
    std::string error;
  };
  // Unlike osascript's, screencapture's stderr is kept untrimmed. After a zero status, a failed
  // read of the file gives "Failed to read screenshot:" with the system's message, and a link in
  // the file's place ends with ELOOP.
  const Case cases[] = {
      {"an error status keeps stderr whole", "printf 'partial' > \"$4\"; printf ' could not create image\\n' >&2; exit 1",
       "Screenshot failed: screencapture error:  could not create image\n"},
      {"an error not in UTF-8", "printf 'x\\377\\n' >&2; exit 3", "Screenshot failed: screencapture error: x\uFFFD\n"},
      {"success without a file", "exit 0", "Screenshot failed: Failed to read screenshot: No such file or directory"},
      {"success with a directory in its place", "mkdir \"$4\"",
       "Screenshot failed: Failed to read screenshot: Is a directory"},
      {"success with a link in its place", "ln -s '" + secret.string() + "' \"$4\"",
       "Screenshot failed: Failed to read screenshot: Too many levels of symbolic links"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    tool("screencapture", c.script);
    auto r = tools::take_screenshot_cmd();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), c.error);
    // Whatever the attempt left goes with its folder.
    EXPECT_TRUE(capture_folders(tmp_.path()).empty());
  }
  // After all those failures, a working tool succeeds again.
  tool("screencapture", "printf 'new' > \"$4\"");
  EXPECT_EQ(tools::take_screenshot_cmd().value(), "bmV3");
}

// ---- speak_text_cmd --------------------------------------------------------------------

// A FIFO the fake `say` reports to; reads wait at most 10 s so that a fault
// fails the test instead of hanging it.
class Reports {
 public:
  explicit Reports(fs::path path) : path_(std::move(path)) {
    ::mkfifo(path_.c_str(), 0600);
    // Opening read-write means the open does not block waiting for a writer, and since this
    // descriptor is itself a writer, reads never see end-of-file when a `say` exits.
    fd_ = ::open(path_.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);  // never sees end-of-file
  }
  ~Reports() { ::close(fd_); }
  const fs::path& path() const { return path_; }
  // The next line, or nullopt when none came in time.
  std::optional<std::string> line() {
    // Returns a buffered line first; otherwise it waits up to 10 s for data and appends it. A read
    // that gets nothing just loops back to poll.
    for (;;) {
      if (auto nl = buf_.find('\n'); nl != std::string::npos) {
        std::string l = buf_.substr(0, nl);
        buf_.erase(0, nl + 1);
        return l;
      }
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, 10000) <= 0) return std::nullopt;
      char b[4096];
      ssize_t n = ::read(fd_, b, sizeof b);
      if (n > 0) buf_.append(b, static_cast<std::size_t>(n));
    }
  }

 private:
  fs::path path_;
  int fd_ = -1;
  std::string buf_;
};

TEST_F(ToolsTest, SpeechRunsSayWithTheVoiceAndTheTextAsOneArgument) {
  Reports reports(tmp_ / "say.fifo");
  fs::path p = bin_ / "say";
  // Each argument on a line of its own, between markers.
  std::ofstream(p) << "#!/bin/sh\n{ printf 'begin %s\\n' \"$#\"; for a in \"$@\"; do printf '[%s]\\n' \"$a\"; done; "
                      "printf 'end\\n'; } > '"
                   << reports.path().string() << "'\n";
  ::chmod(p.c_str(), 0755);
  struct Case {
    std::string text;
    std::optional<std::string> voice;
    std::vector<std::string> want;
  };
  // With no voice, "Samantha" is used. Text that looks like an option or holds $(...) arrives as
  // one argument, with no shell in between. An empty voice stays an empty argument rather than
  // falling back to the default.
  const Case cases[] = {
      {"Hello there", std::nullopt, {"begin 3", "[-v]", "[Samantha]", "[Hello there]", "end"}},
      {"-n begins like an option; $(touch pwned)", "Alex",
       {"begin 3", "[-v]", "[Alex]", "[-n begins like an option; $(touch pwned)]", "end"}},
      {"", std::string(), {"begin 3", "[-v]", "[]", "[]", "end"}},
  };
  for (const auto& c : cases) {
    ai_chat::speak_text_cmd(c.text, c.voice);
    std::vector<std::string> got;
    // speak_text_cmd does not wait for `say`, so the test reads lines until "end".
    while (got.empty() || got.back() != "end") {
      auto l = reports.line();
      ASSERT_TRUE(l) << "say did not report";
      got.push_back(*l);
    }
    EXPECT_EQ(got, c.want);
  }
  // Checked in bin_ and in the working folder, so no shell expanded the text.
  EXPECT_FALSE(fs::exists(bin_ / "pwned"));
  EXPECT_FALSE(fs::exists("pwned"));
}

TEST_F(ToolsTest, SpeechesDoNotWaitForEachOther) {
  Reports reports(tmp_ / "say.fifo");
  const fs::path gate = tmp_ / "gate";
  std::ofstream(gate) << "";
  // The test holds the gate: every `say` waits at it once it has begun.
  int gate_fd = ::open(gate.c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_EQ(::flock(gate_fd, LOCK_EX), 0);
  fs::path p = bin_ / "say";
  // $3 is the text, after "-v" and the voice; "begin" is written before the gate and "done" after
  // it.
  std::ofstream(p) << "#!/bin/sh\nprintf 'begin %s\\n' \"$3\" > '" << reports.path().string() << "'\nflock '"
                   << gate.string() << "' true\nprintf 'done %s\\n' \"$3\" > '" << reports.path().string() << "'\n";
  ::chmod(p.c_str(), 0755);

  ai_chat::speak_text_cmd("one", std::nullopt);
  ai_chat::speak_text_cmd("two", std::nullopt);
  // Both "begin" lines arrive while the gate is still held, which could not happen if the second
  // call waited for the first. A multiset ignores their order, and value_or turns a timeout into a
  // mismatch instead of an exception.
  std::multiset<std::string> begun{reports.line().value_or("none"), reports.line().value_or("none")};
  EXPECT_EQ(begun, (std::multiset<std::string>{"begin one", "begin two"}));
  ::close(gate_fd);  // both ran at once; let them finish
  std::multiset<std::string> done{reports.line().value_or("none"), reports.line().value_or("none")};
  // Both finish once the lock is released.
  EXPECT_EQ(done, (std::multiset<std::string>{"done one", "done two"}));
}

}  // namespace
