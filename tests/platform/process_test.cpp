/*
 * Tests platform::process against small sh scripts that the fixture writes into a temporary
 * directory placed first on PATH. run is checked for how it reports the end of a program (exit
 * code, signal, or neither), for keeping stdout and stderr apart, for feeding stdin while draining
 * output, and for capping each stream. Start failures must come back with the same kind from both
 * run and spawn_detached. Detached programs are observed only through files they write aside and
 * rename, which the tests poll for. withhold_from_children is checked against both kinds of child.
 */
#include "platform/process.hpp"

#include "tests/support/fixtures.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <utility>
#include <vector>
#include <thread>

#include <sys/stat.h>
#include <unistd.h>

namespace {

namespace fs = std::filesystem;
namespace proc = platform::process;

// A temporary directory first on PATH, holding fake programs.
class ProcessTest : public ::testing::Test {
 protected:
  // Declaration order matters: tmp_ must be built before on_path_ and dir_, which both read its
  // path.
  qv::testing::TempDir tmp_{"qv-process"};
  qv::testing::PathPrepend on_path_{tmp_.path()};
  const fs::path& dir_ = tmp_.path();
  // The default mode makes the script executable; the start-failure test passes 0644 to get a file
  // that exists but cannot be run.
  void program(const std::string& name, const std::string& script, mode_t mode = 0755) {
    fs::path p = dir_ / name;
    std::ofstream(p) << "#!/bin/sh\n" << script << "\n";
    chmod(p.c_str(), mode);
  }
};

TEST_F(ProcessTest, ArgumentsReachTheProgramVerbatimWithoutAShell) {
  // Each argument printed NUL-terminated: shell syntax in them must arrive as text.
  program("fake-args", R"(for a in "$@"; do printf '%s\0' "$a"; done)");
  // Covers an empty argument, an option-like "-x", a glob and every quoting character, none of
  // which may be expanded or dropped.
  const std::vector<std::string> args = {"plain", "with space", "", "$(touch pwned)", "a;b|c&&d", "'\"`", "-x", "*"};
  auto out = proc::run("fake-args", args);
  ASSERT_TRUE(out) << out.error().message;
  std::string expected;
  // Each argument is followed by one NUL, so the empty argument contributes a lone NUL and losing
  // it would shorten the output.
  for (const auto& a : args) expected += a + std::string(1, '\0');
  EXPECT_EQ(out->stdout_bytes, expected);
  EXPECT_TRUE(out->success());
  // The command substitution would have created this file if a shell had seen the argument, so it
  // is checked both in the working directory and in the temporary one.
  EXPECT_FALSE(fs::exists("pwned"));
  EXPECT_FALSE(fs::exists(dir_ / "pwned"));
}

TEST_F(ProcessTest, ExitStatusAndBothStreamsAreKeptApart) {
  program("fake-status", "printf out; printf err >&2; exit 3");
  auto out = proc::run("fake-status", {});
  ASSERT_TRUE(out);
  EXPECT_EQ(out->exit_code, 3);
  // A normal exit sets exit_code and leaves signal empty; the next test checks the reverse.
  EXPECT_FALSE(out->signal);
  EXPECT_EQ(out->stdout_bytes, "out");
  EXPECT_EQ(out->stderr_bytes, "err");
  EXPECT_FALSE(out->success());
}

TEST_F(ProcessTest, ASignalEndingTheProgramIsReported) {
  program("fake-killed", "kill -TERM $$");
  auto out = proc::run("fake-killed", {});
  ASSERT_TRUE(out);
  EXPECT_FALSE(out->exit_code);
  EXPECT_EQ(out->signal, SIGTERM);
}

TEST_F(ProcessTest, AStatusTheKernelDiscardedIsNeverASuccess) {
  // With SIGCHLD ignored the kernel reaps the child itself and its status
  // is gone: a failing program must not read as one that exited with 0.
  program("fake-fails", "printf out; exit 7");
  struct sigaction ignore{}, old{};
  ignore.sa_handler = SIG_IGN;
  sigemptyset(&ignore.sa_mask);
  ASSERT_EQ(sigaction(SIGCHLD, &ignore, &old), 0);
  auto out = proc::run("fake-fails", {});
  // The old disposition is restored before any ASSERT, so a failing check cannot leave SIGCHLD
  // ignored for the tests after it.
  sigaction(SIGCHLD, &old, nullptr);
  ASSERT_TRUE(out) << out.error().message;
  EXPECT_FALSE(out->success());
  // With the status lost, neither field is filled, and the captured output is still returned.
  EXPECT_FALSE(out->exit_code);
  EXPECT_FALSE(out->signal);
  EXPECT_EQ(out->stdout_bytes, "out");
}

TEST_F(ProcessTest, StandardInputIsFedWhileOutputIsDrained) {
  // 4 MiB of binary through cat: far beyond a pipe's buffer both ways, so
  // writing all input before reading would deadlock.
  std::string input(4 << 20, '\0');
  // The byte values cycle through 0..250, for example i=2 gives 262 % 251 = 11. Comparing with ==
  // at the end keeps a failure from printing two 4 MiB strings.
  for (std::size_t i = 0; i < input.size(); ++i) input[i] = char(i * 131 % 251);
  auto out = proc::run("cat", {}, {.stdin_bytes = input});
  ASSERT_TRUE(out);
  EXPECT_TRUE(out->success());
  EXPECT_EQ(out->stdout_bytes.size(), input.size());
  EXPECT_TRUE(out->stdout_bytes == input);
}

TEST_F(ProcessTest, WithoutStdinBytesTheProgramReadsEndOfFile) {
  // cat only ends on end of file, so this would hang if the child's stdin were left open without
  // input.
  program("fake-read", "cat; echo done");
  auto out = proc::run("fake-read", {});
  ASSERT_TRUE(out);
  EXPECT_EQ(out->stdout_bytes, "done\n");
}

TEST_F(ProcessTest, AProgramThatIgnoresItsInputDoesNotHurtUs) {
  // The child exits without reading: our writes hit a closed pipe (EPIPE), not SIGPIPE.
  auto out = proc::run("true", {}, {.stdin_bytes = std::string(8 << 20, 'x')});
  ASSERT_TRUE(out);
  EXPECT_TRUE(out->success());
}

TEST_F(ProcessTest, OutputBeyondTheLimitIsDroppedAndFlagged) {
  program("fake-chatty", "head -c 300000 /dev/zero; head -c 10 /dev/zero >&2");
  // The limit is per stream: stdout keeps its first 1000 of 300000 bytes and is flagged, stderr's
  // 10 bytes stay whole and unflagged, and the exit status still reads as success.
  auto out = proc::run("fake-chatty", {}, {.max_output_bytes = 1000});
  ASSERT_TRUE(out);
  EXPECT_TRUE(out->success());
  EXPECT_EQ(out->stdout_bytes.size(), 1000u);
  EXPECT_TRUE(out->stdout_truncated);
  EXPECT_EQ(out->stderr_bytes.size(), 10u);
  EXPECT_FALSE(out->stderr_truncated);
}

TEST_F(ProcessTest, StartFailuresAreTold) {
  program("not-executable", "exit 0", 0644);
  struct Case {
    std::string program;
    std::vector<std::string> args;
    proc::SpawnErrorKind kind;
  };
  // A bare name missing from PATH and an absolute path that does not exist are both NotFound. A
  // file without execute permission is PermissionDenied. An empty name and an argument holding a
  // NUL (the length 3 keeps it) are Invalid.
  const std::vector<Case> cases = {
      {"qv-no-such-program", {}, proc::SpawnErrorKind::NotFound},
      {(fs::path("/nonexistent") / "prog").string(), {}, proc::SpawnErrorKind::NotFound},
      {"not-executable", {}, proc::SpawnErrorKind::PermissionDenied},
      {"", {}, proc::SpawnErrorKind::Invalid},
      {"echo", {std::string("a\0b", 3)}, proc::SpawnErrorKind::Invalid},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.program);
    auto out = proc::run(c.program, c.args);
    ASSERT_FALSE(out);
    EXPECT_EQ(out.error().kind, c.kind);
    EXPECT_FALSE(out.error().message.empty());
    auto detached = proc::spawn_detached(c.program, c.args);
    ASSERT_FALSE(detached);
    EXPECT_EQ(detached.error().kind, c.kind);
  }
}

TEST_F(ProcessTest, AProgramGivenByPathRuns) {
  program("by-path", "printf here");
  auto out = proc::run((dir_ / "by-path").string(), {});
  ASSERT_TRUE(out);
  EXPECT_EQ(out->stdout_bytes, "here");
}

TEST_F(ProcessTest, DetachedProgramRunsInItsOwnSessionWithTheGivenArguments) {
  fs::path record = dir_ / "record";
  // Field 6 of /proc/<pid>/stat is the session id. Writing to .tmp and then renaming means the
  // poll below never reads a half-written record.
  program("fake-open", "printf '%s\\n' \"$@\" > '" + record.string() + ".tmp'; cut -d' ' -f6 /proc/$$/stat >> '" +
                           record.string() + ".tmp'; mv '" + record.string() + ".tmp' '" + record.string() + "'");
  auto pid = proc::spawn_detached("fake-open", {"https://example.test/a b", "--x"});
  ASSERT_TRUE(pid) << pid.error().message;
  // The loop polls up to 1000 times at 10 ms, about ten seconds, before giving up.
  for (int i = 0; i < 1000 && !fs::exists(record); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  ASSERT_TRUE(fs::exists(record));
  std::ifstream in(record);
  std::string a, b, sid;
  std::getline(in, a);
  std::getline(in, b);
  std::getline(in, sid);
  EXPECT_EQ(a, "https://example.test/a b");
  EXPECT_EQ(b, "--x");
  // A session leader's session id is its own pid.
  EXPECT_EQ(sid, std::to_string(*pid));
}

// What the process set for itself (its web engine's settings) stays out of
// the programs it starts, both those it runs and those it leaves running;
// the rest of its environment reaches them, names that merely begin alike
// included.
TEST_F(ProcessTest, VariablesWithheldFromChildrenDoNotReachThem) {
  const fs::path detached = dir_ / "detached-env";
  program("fake-env", "env");
  program("fake-env-detached", "env > '" + detached.string() + ".tmp'; mv '" + detached.string() + ".tmp' '" +
                                   detached.string() + "'");
  struct Variable {
    const char* name;
    bool reaches;
  };
  // QV_TEST_WITHHELD_TOO shares the withheld name as a prefix but must still reach children, so
  // withholding has to match whole names.
  const std::vector<Variable> variables = {
      {"QV_TEST_WITHHELD", false}, {"QV_TEST_WITHHELD_TOO", true}, {"QV_TEST_PASSED", true}};
  std::vector<std::unique_ptr<qv::testing::EnvVar>> set;
  // The EnvVar objects are kept in the vector until the test ends, so all three variables stay set
  // while both children start.
  for (const auto& v : variables) set.push_back(std::make_unique<qv::testing::EnvVar>(v.name, "1"));
  proc::withhold_from_children("QV_TEST_WITHHELD");

  auto ran = proc::run("fake-env", {});
  ASSERT_TRUE(ran) << ran.error().message;
  ASSERT_TRUE(proc::spawn_detached("fake-env-detached", {}));
  for (int i = 0; i < 1000 && !fs::exists(detached); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  std::ifstream in(detached);
  const std::string left_running((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // The leading "\n" lets the first line match. The surrounding newlines make "QV_TEST_WITHHELD=1"
  // fail to match the line "QV_TEST_WITHHELD_TOO=1".
  for (const auto& [how, env] : {std::pair{"run", "\n" + ran->stdout_bytes}, std::pair{"detached", "\n" + left_running}})
    for (const auto& v : variables)
      EXPECT_EQ(env.find("\n" + std::string(v.name) + "=1\n") != std::string::npos, v.reaches) << how << " " << v.name;
}

}  // namespace
