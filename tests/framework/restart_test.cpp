// A restart after an installed update starts the new executable. The probe
// is this test program itself, copied to a folder of its own: it replaces
// its own file the way an update is installed, then restarts.
#include "framework/updater.hpp"
#include "platform/process.hpp"
#include "tests/support/fixtures.hpp"
#include "tests/support/test_app.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <sstream>
#include <thread>

namespace fs = std::filesystem;

namespace {

constexpr const char* kProbeDir = "QV_RESTART_PROBE_DIR";

std::string read(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

}  // namespace

TEST(RestartProbe, ReplaceItselfThenRestart) {
  const char* dir = std::getenv(kProbeDir);
  if (!dir) GTEST_SKIP() << "runs only as the probe of Restart.AfterAnUpdateTheNewExecutableStarts";
  const fs::path self = fs::read_symlink("/proc/self/exe");
  qv::testing::TestApp app;
  auto installed = fw::replace_file(self, "#!/bin/sh\necho \"$0\" > '" + std::string(dir) + "/started'\n");
  ASSERT_TRUE(installed) << installed.error().message();
  app.on_main([&] { app.handle().restart(); });
  EXPECT_EQ(app.wait_exit(), 0);
}

TEST(Restart, AfterAnUpdateTheNewExecutableStarts) {
  qv::testing::TempDir dir("qv-restart");
  const fs::path probe = dir / "quorvelin";
  fs::copy_file("/proc/self/exe", probe);
  fs::permissions(probe, fs::perms(0750));
  setenv(kProbeDir, dir.path().c_str(), 1);
  auto out = platform::process::run(probe.string(), {"--gtest_filter=RestartProbe.*"});
  unsetenv(kProbeDir);
  ASSERT_TRUE(out);
  ASSERT_TRUE(out->success()) << out->stdout_bytes << out->stderr_bytes;
  // The new instance is started as the old one leaves; it is not waited for.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (read(dir / "started").empty() && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  EXPECT_EQ(read(dir / "started"), probe.string() + "\n");
  struct stat st{};
  ASSERT_EQ(::stat(probe.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0750u);
}
