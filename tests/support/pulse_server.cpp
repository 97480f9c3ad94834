/*
 * Runs a private PulseAudio daemon as a child process and records what its null sink plays. The
 * constructor makes a temporary folder with "home" and "run" inside, points HOME and
 * XDG_RUNTIME_DIR at them through EnvVar guards (PULSE_SERVER is given no value), then calls
 * start(). start() spawns the daemon with its output in pulse.log, polls pactl until the daemon
 * answers, and makes "vmic" and its monitor the defaults. stop() signals and reaps the daemon.
 * SinkRecorder runs parec on the monitor into a raw file that loudest() scans.
 */
#include "tests/support/pulse_server.hpp"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <fstream>
#include <iterator>
#include <string>
#include <cstdlib>
#include <fmt/format.h>
#include <thread>

extern char** environ;

namespace fs = std::filesystem;

namespace qv::testing {

bool have_program(const char* tool) {
  return std::system(fmt::format("command -v {} >/dev/null 2>&1", tool).c_str()) == 0;
}

PulseServer::PulseServer() {
  char tmpl[] = "/tmp/qv-pulse-XXXXXX";
  // On failure dir_ stays empty, so start() spawns nothing and ready_ stays false.
  if (!mkdtemp(tmpl)) return;
  dir_ = tmpl;
  fs::create_directories(dir_ / "home");
  fs::create_directories(dir_ / "run");
  // An XDG runtime directory must be accessible to its owner only.
  fs::permissions(dir_ / "run", fs::perms::owner_all);
  home_.emplace("HOME", (dir_ / "home").string());
  runtime_.emplace("XDG_RUNTIME_DIR", (dir_ / "run").string());
  server_.emplace("PULSE_SERVER", std::nullopt);
  start();
}

bool PulseServer::start() {
  // A server that is already running, or a missing folder, returns the last readiness without
  // spawning a second daemon.
  if (pid_ > 0 || dir_.empty()) return ready_;
  ready_ = false;
  const char* argv[] = {"pulseaudio", "--daemonize=no", "--exit-idle-time=-1", "-n",
                        "-L", "module-native-protocol-unix", "-L", "module-null-sink sink_name=vmic",
                        nullptr};
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  const std::string log = (dir_ / "pulse.log").string();
  // The log is opened for appending, so a restart adds to the first server's log instead of
  // truncating it.
  posix_spawn_file_actions_addopen(&actions, 1, log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
  posix_spawn_file_actions_adddup2(&actions, 1, 2);
  if (posix_spawnp(&pid_, "pulseaudio", &actions, nullptr, const_cast<char**>(argv), environ) != 0) pid_ = -1;
  posix_spawn_file_actions_destroy(&actions);
  if (pid_ <= 0) return false;
  // Wait for the server to answer (a readiness wait, not a measurement).
  for (int i = 0; i < 200 && !ready_; ++i) {
    ready_ = std::system("pactl info >/dev/null 2>&1") == 0;
    if (!ready_) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  if (ready_)
    ready_ = std::system("pactl set-default-source vmic.monitor >/dev/null 2>&1") == 0 &&
             std::system("pactl set-default-sink vmic >/dev/null 2>&1") == 0;
  return ready_;
}

PulseServer::~PulseServer() {
  stop();
  // The daemon is ended first, so it is gone before its files are removed.
  if (!dir_.empty()) fs::remove_all(dir_);
}

void PulseServer::stop() {
  if (pid_ > 0) {
    kill(pid_, SIGTERM);
    int status = 0;
    waitpid(pid_, &status, 0);
    pid_ = -1;
  }
}

SinkRecorder::SinkRecorder(fs::path raw) : raw_(std::move(raw)) {
  const char* argv[] = {"parec", "-d", "vmic.monitor", "--raw", "--format=s16le", "--channels=1", "--rate=16000",
                        nullptr};
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // O_TRUNC starts each recorder's file empty.
  posix_spawn_file_actions_addopen(&actions, 1, raw_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  if (posix_spawnp(&pid_, "parec", &actions, nullptr, const_cast<char**>(argv), environ) != 0) pid_ = -1;
  posix_spawn_file_actions_destroy(&actions);
}

SinkRecorder::~SinkRecorder() {
  if (pid_ <= 0) return;
  kill(pid_, SIGTERM);
  int status = 0;
  waitpid(pid_, &status, 0);
}

bool SinkRecorder::recording() const {
  // True when any stream records from the server, not necessarily parec's own.
  return pid_ > 0 && std::system("pactl list short source-outputs | grep -q .") == 0;
}

int SinkRecorder::loudest() const {
  std::ifstream in(raw_, std::ios::binary);
  const std::string bytes{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  int loudest = 0;
  // Bytes are read as little-endian pairs, and an odd trailing byte is skipped. For example, 0x00
  // 0x80 gives 0x8000, which is -32768 with a magnitude of 32768, the largest possible result.
  for (std::size_t at = 0; at + 1 < bytes.size(); at += 2) {
    const int sample =
        std::int16_t(std::uint16_t(std::uint8_t(bytes[at])) | std::uint16_t(std::uint8_t(bytes[at + 1])) << 8);
    loudest = std::max(loudest, std::abs(sample));
  }
  return loudest;
}

}  // namespace qv::testing
