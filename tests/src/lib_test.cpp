// Start-up: how `run` ends in each of its outcomes.

#include "framework/hosts/headless/headless_host.hpp"
#include "src/lib.hpp"
#include "tests/support/test_app.hpp"

#include <gtest/gtest.h>
#include <iterator>
#include <chrono>
#include <thread>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <pthread.h>

#include <filesystem>
#include <fstream>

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

namespace {

// The real executable in a runtime directory of its own, so that it never
// meets an instance started outside the test.
struct Child {
  pid_t pid = -1;
  int err_fd = -1;
};

// The child gets a private HOME and XDG folders (its settings, marker and
// autostart entry land there), no session bus, and PATH led by `bin`, where
// the test puts its own xdg-open.
Child spawn_quorvelin(const std::string& runtime_dir, std::vector<std::string> args) {
  int err_pipe[2];
  if (pipe(err_pipe) != 0) throw std::runtime_error("pipe");
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, err_pipe[1], STDERR_FILENO);
  posix_spawn_file_actions_addclose(&fa, err_pipe[0]);
  std::vector<std::string> env_store;
  for (char** e = environ; *e; ++e) {
    std::string_view v(*e);
    // Without a display the executable runs on the headless host.
    if (v.starts_with("XDG_") || v.starts_with("HOME=") || v.starts_with("PATH=") ||
        v.starts_with("DBUS_SESSION_BUS_ADDRESS=") || v.starts_with("DISPLAY="))
      continue;
    env_store.emplace_back(*e);
  }
  env_store.push_back("XDG_RUNTIME_DIR=" + runtime_dir);
  env_store.push_back("HOME=" + runtime_dir + "/home");
  const char* path = std::getenv("PATH");
  env_store.push_back("PATH=" + runtime_dir + "/bin:" + (path ? path : "/usr/bin:/bin"));
  std::vector<char*> envp;
  for (auto& e : env_store) envp.push_back(e.data());
  envp.push_back(nullptr);
  args.insert(args.begin(), QV_QUORVELIN_EXE);
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  Child c;
  if (posix_spawn(&c.pid, QV_QUORVELIN_EXE, &fa, nullptr, argv.data(), envp.data()) != 0)
    throw std::runtime_error("spawn");
  posix_spawn_file_actions_destroy(&fa);
  close(err_pipe[1]);
  c.err_fd = err_pipe[0];
  return c;
}

// A runtime directory of the test's own, with the child's HOME in it and
// `tools` (name, shell script body) in the bin folder led on its PATH.
std::string make_runtime_dir(const std::vector<std::pair<std::string, std::string>>& tools) {
  char tmpl[] = "/tmp/qv-run-XXXXXX";
  if (!mkdtemp(tmpl)) throw std::runtime_error("mkdtemp");
  const std::string dir = tmpl;
  std::filesystem::create_directories(dir + "/home");
  std::filesystem::create_directories(dir + "/bin");
  for (const auto& [name, body] : tools) {
    std::ofstream(dir + "/bin/" + name) << "#!/bin/sh\n" << body;
    std::filesystem::permissions(dir + "/bin/" + name, std::filesystem::perms::owner_all);
  }
  return dir;
}

std::string read_until(int fd, std::string_view marker) {
  std::string out;
  char buf[512];
  while (out.find(marker) == std::string::npos) {
    ssize_t n = read(fd, buf, sizeof buf);
    if (n <= 0) break;
    out.append(buf, size_t(n));
  }
  return out;
}

}  // namespace

TEST(Run, TheExecutableStartsAndASecondStartHandsItsLinkOver) {
  const std::string runtime_dir = make_runtime_dir({
      // The sign-in page the first start opens goes here, not to a browser.
      {"xdg-open", "printf '%s\\n' \"$@\" >> \"$(dirname \"$0\")/opened\"\n"},
      // The scheme's registration asks xdg-mime; it answers nothing is set.
      {"xdg-mime", "printf '%s\\n' \"$*\" >> \"$(dirname \"$0\")/mime\"\n"},
  });

  // A settings folder others may enter, as another tool may have left it.
  const std::string settings_dir = runtime_dir + "/home/.local/share/com.quorvelin.desktop";
  std::filesystem::create_directories(settings_dir);
  std::filesystem::permissions(settings_dir, std::filesystem::perms::all);

  Child first = spawn_quorvelin(runtime_dir, {});
  std::string out = read_until(first.err_fd, "headless host");
  EXPECT_NE(out.find("headless host"), std::string::npos) << out;
  // Ours alone from the start on.
  EXPECT_EQ(std::filesystem::status(settings_dir).permissions() & std::filesystem::perms::all,
            std::filesystem::perms::owner_all);
  int status = 0;
  EXPECT_EQ(waitpid(first.pid, &status, WNOHANG), 0);  // waits in its event loop

  // A second start with a sign-in link hands it to the first and leaves.
  Child second = spawn_quorvelin(runtime_dir, {"quorvelin://auth?token=abc"});
  ASSERT_EQ(waitpid(second.pid, &status, 0), second.pid);
  EXPECT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  std::string second_err = read_until(second.err_fd, "\x01");
  EXPECT_EQ(second_err.find("headless host"), std::string::npos) << second_err;
  close(second.err_fd);

  EXPECT_EQ(waitpid(first.pid, &status, WNOHANG), 0);

  // The running instance made itself the handler of sign-in links, in the
  // user's own folders.
  const std::string made = runtime_dir + "/bin/mime";
  for (int i = 0; i < 30000; ++i) {
    std::ifstream in(made);
    std::string all((std::istreambuf_iterator<char>(in)), {});
    if (all.find("default ") != std::string::npos) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  std::ifstream calls(made);
  std::string all((std::istreambuf_iterator<char>(calls)), {});
  EXPECT_NE(all.find("default quorvelin-url-handler.desktop x-scheme-handler/quorvelin"), std::string::npos) << all;
  EXPECT_TRUE(std::filesystem::exists(runtime_dir + "/home/.local/share/applications/quorvelin-url-handler.desktop"));
  kill(first.pid, SIGKILL);
  waitpid(first.pid, &status, 0);
  close(first.err_fd);
  std::filesystem::remove_all(runtime_dir);
}

namespace {

struct Exit {
  int code = -1;  // -1: signalled
  std::string err;
};

// Waits (up to 30 s, then kills it) for the child to end; its exit code and
// everything it wrote.
Exit finish(Child& c) {
  int status = 0;
  bool ended = false;
  for (int i = 0; i < 3000 && !ended; ++i) {
    ended = waitpid(c.pid, &status, WNOHANG) == c.pid;
    if (!ended) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  if (!ended) {
    kill(c.pid, SIGKILL);
    waitpid(c.pid, &status, 0);
  }
  Exit e;
  e.code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  e.err = read_until(c.err_fd, "\x01");  // to the end
  close(c.err_fd);
  return e;
}

}  // namespace

TEST(Run, AStartThatCannotReachTheRunningInstanceEndsWithoutBecomingASecond) {
  const std::string runtime_dir = make_runtime_dir({{"xdg-open", "exit 0\n"}, {"xdg-mime", "exit 0\n"}});
  Child first = spawn_quorvelin(runtime_dir, {});
  ASSERT_NE(read_until(first.err_fd, "headless host").find("headless host"), std::string::npos);

  // More links than one hand-over carries: said at once.
  std::vector<std::string> many;
  for (int i = 0; i < 65; ++i) many.push_back("quorvelin://auth?token=t" + std::to_string(i));
  Child crowd = spawn_quorvelin(runtime_dir, many);
  Exit crowd_end = finish(crowd);
  EXPECT_EQ(crowd_end.code, 1);
  EXPECT_EQ(crowd_end.err,
            "Quorvelin is already running; the links given to this start did not reach it: 65 links are more than "
            "the 64 one hand-over carries\n");

  // A running instance that does not answer (stopped here; a main thread
  // held by a slow keychain looks the same from outside): the start waits
  // its bound, says so and ends, never running beside it.
  ASSERT_EQ(kill(first.pid, SIGSTOP), 0);
  Child late = spawn_quorvelin(runtime_dir, {"quorvelin://auth?token=abc"});
  Exit late_end = finish(late);
  ASSERT_EQ(kill(first.pid, SIGCONT), 0);
  EXPECT_EQ(late_end.code, 1);
  EXPECT_EQ(late_end.err,
            "Quorvelin is already running; the links given to this start did not reach it: it did not take them "
            "within 5 s\n");

  // Killed, the first leaves its lock file and socket behind: the next
  // start finds them stale and becomes the running instance.
  int status = 0;
  kill(first.pid, SIGKILL);
  waitpid(first.pid, &status, 0);
  close(first.err_fd);
  ASSERT_TRUE(std::filesystem::exists(runtime_dir + "/com.quorvelin.desktop/deep-link.sock"));
  Child next = spawn_quorvelin(runtime_dir, {"quorvelin://auth?token=abc"});
  const std::string next_err = read_until(next.err_fd, "headless host");
  EXPECT_NE(next_err.find("headless host"), std::string::npos) << next_err;
  EXPECT_EQ(next_err.find("already running"), std::string::npos) << next_err;
  kill(next.pid, SIGKILL);
  waitpid(next.pid, &status, 0);
  close(next.err_fd);
  std::filesystem::remove_all(runtime_dir);
}
