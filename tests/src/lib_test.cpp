// Start-up: how `run` ends in each of its outcomes.

#include "framework/hosts/headless/headless_host.hpp"
#include "src/lib.hpp"
#include "tests/support/test_app.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <pthread.h>

extern char** environ;

namespace {

int run_capturing(lib::RunOptions options, std::string& err) {
  testing::internal::CaptureStderr();
  int code = lib::run_app(std::move(options));
  err = testing::internal::GetCapturedStderr();
  return code;
}

lib::RunOptions headless(std::function<void(fw::Builder&)> customise) {
  lib::RunOptions o;
  o.host = std::make_unique<fw::HeadlessHost>();
  o.customise = std::move(customise);
  return o;
}

}  // namespace

TEST(Run, AContextThatFailsToBuildEndsWith101AndANotice) {
  auto o = headless({});
  o.make_context = []() -> fw::Context { throw std::runtime_error("boom"); };
  std::string err;
  EXPECT_EQ(run_capturing(std::move(o), err), 101);
  EXPECT_NE(err.find("panicked during creation"), std::string::npos) << err;
}

TEST(Run, AnApplicationThatCannotBeBuiltEndsWith101) {
  auto o = headless({});
  o.make_context = [] {
    auto c = fw::generate_context();
    c.version = "1.0";  // not a semantic version
    return c;
  };
  std::string err;
  EXPECT_EQ(run_capturing(std::move(o), err), 101);
  EXPECT_TRUE(err.starts_with("Error while running Quorvelin: ")) << err;
}

TEST(Run, TheContextIsBuiltOnALargeStack) {
  size_t stack = 0;
  auto ctx = lib::build_context([&] {
    pthread_attr_t attr;
    pthread_getattr_np(pthread_self(), &attr);
    pthread_attr_getstacksize(&attr, &stack);
    pthread_attr_destroy(&attr);
    return qv::testing::minimal_context();
  });
  ASSERT_TRUE(ctx);
  EXPECT_GE(stack, size_t(8 * 1024 * 1024));
}

TEST(Run, TheLoopsExitCodeIsRunsResult) {
  std::string err;
  auto o = headless([](fw::Builder& b) {
    b.setup([](fw::AppHandle app) -> qv::Result<void> {
      // The definition's windows and tray exist before set-up runs.
      if (!app.get_window("float") || !app.get_window("island") || !app.tray_by_id("main-tray"))
        return qv::fail("missing start-up windows");
      app.exit(0);
      return {};
    });
  });
  EXPECT_EQ(run_capturing(std::move(o), err), 0) << err;
  EXPECT_NE(err.find("headless host"), std::string::npos) << err;
}

TEST(Run, ASetUpErrorStopsTheProcess) {
  std::string err;
  auto o = headless([](fw::Builder& b) {
    b.setup([](fw::AppHandle) -> qv::Result<void> { return qv::fail("tray menu could not be made"); });
  });
  EXPECT_NE(run_capturing(std::move(o), err), 0);
  EXPECT_NE(err.find("tray menu could not be made"), std::string::npos) << err;
}

TEST(Run, TheExecutableStartsAndSaysWhichHostItRunsOn) {
  int err_pipe[2];
  ASSERT_EQ(pipe(err_pipe), 0);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, err_pipe[1], STDERR_FILENO);
  posix_spawn_file_actions_addclose(&fa, err_pipe[0]);
  char* argv[] = {const_cast<char*>(QV_QUORVELIN_EXE), nullptr};
  pid_t pid;
  ASSERT_EQ(posix_spawn(&pid, QV_QUORVELIN_EXE, &fa, nullptr, argv, environ), 0);
  posix_spawn_file_actions_destroy(&fa);
  close(err_pipe[1]);
  std::string out;
  char buf[512];
  while (out.find("headless host") == std::string::npos) {
    ssize_t n = read(err_pipe[0], buf, sizeof buf);
    if (n <= 0) break;
    out.append(buf, size_t(n));
  }
  close(err_pipe[0]);
  int status = 0;
  // Still running: it waits in its event loop.
  EXPECT_EQ(waitpid(pid, &status, WNOHANG), 0);
  kill(pid, SIGKILL);
  waitpid(pid, &status, 0);
  EXPECT_NE(out.find("headless host"), std::string::npos) << out;
}
