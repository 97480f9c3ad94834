/*
 * Starts the D-Bus and keyring daemons a test needs as child processes and ends them again.
 * spawn() is the shared launcher, and end() signals and reaps. PrivateBus writes a bus
 * configuration, starts dbus-daemon, and reads back the address it prints. SecretService starts
 * gnome-keyring-daemon with a password on its standard input and waits until it owns
 * org.freedesktop.secrets on the bus that DBUS_SESSION_BUS_ADDRESS names. PrivateKeyring exports a
 * temporary HOME and XDG folders, starts a bus and exports its address, and only then creates the
 * service, so the service lands on that bus.
 */
#include "tests/support/secret_service.hpp"

#include "tests/support/desktop_session.hpp"
#include "tests/support/pulse_server.hpp"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fmt/format.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <vector>

extern char** environ;

namespace qv::testing {

namespace {

// A negative descriptor leaves the child's stdin or stdout as this process's. Standard error
// always goes to /dev/null.
pid_t spawn(const std::vector<std::string>& argv, int stdin_fd, int stdout_fd) {
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  if (stdin_fd >= 0) posix_spawn_file_actions_adddup2(&fa, stdin_fd, 0);
  if (stdout_fd >= 0) posix_spawn_file_actions_adddup2(&fa, stdout_fd, 1);
  posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
  // Daemons must not hold the test's own pipes (a death test waits for them).
  posix_spawn_file_actions_addclosefrom_np(&fa, 3);
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid = -1;
  if (posix_spawnp(&pid, args[0], &fa, nullptr, args.data(), environ) != 0) pid = -1;
  posix_spawn_file_actions_destroy(&fa);
  return pid;
}

// Takes the pid by reference and sets it to -1, so a second call does nothing.
void end(pid_t& pid) {
  if (pid <= 0) return;
  ::kill(pid, SIGTERM);
  ::waitpid(pid, nullptr, 0);
  pid = -1;
}

}  // namespace

bool name_on_bus(const std::string& name) {
  auto r = run_tool("dbus-send", {"--session", "--print-reply", "--dest=org.freedesktop.DBus", "/org/freedesktop/DBus",
                                  "org.freedesktop.DBus.NameHasOwner", "string:" + name});
  return r.status == 0 && r.out.find("boolean true") != std::string::npos;
}

bool PrivateBus::start(const std::filesystem::path& dir) {
  std::filesystem::create_directories(dir);
  const std::filesystem::path conf = dir / "bus.conf";
  // The policy lets any client own any name and send anywhere. The configuration lists no service
  // folders, so the bus activates nothing.
  std::ofstream(conf) << fmt::format(
      "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\"\n"
      " \"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
      "<busconfig><type>session</type><listen>unix:path={}/bus</listen><auth>EXTERNAL</auth>"
      "<policy context=\"default\"><allow send_destination=\"*\" eavesdrop=\"true\"/>"
      "<allow eavesdrop=\"true\"/><allow own=\"*\"/></policy></busconfig>\n",
      dir.string());
  int out[2];
  if (::pipe2(out, O_CLOEXEC) != 0) return false;
  pid_ = spawn({"dbus-daemon", "--config-file=" + conf.string(), "--nofork", "--print-address=1"}, -1, out[1]);
  ::close(out[1]);
  char c;
  while (::read(out[0], &c, 1) == 1 && c != '\n') address_.push_back(c);
  ::close(out[0]);
  return pid_ > 0 && !address_.empty();
}

void PrivateBus::stop() { end(pid_); }

SecretService::SecretService() {
  if (!have_program("gnome-keyring-daemon")) {
    error_ = "gnome-keyring-daemon is not installed";
    return;
  }
  // --unlock reads the login keyring's password from standard input and
  // creates that keyring unlocked.
  int in[2];
  if (::pipe2(in, O_CLOEXEC) != 0) {
    error_ = "pipe failed";
    return;
  }
  pid_ = spawn({"gnome-keyring-daemon", "--foreground", "--unlock", "--components=secrets"}, in[0], -1);
  ::close(in[0]);
  // The 13 bytes are "test-password" with no newline. Closing the write end then gives the daemon
  // end of file.
  const bool written = ::write(in[1], "test-password", 13) == 13;
  ::close(in[1]);
  if (pid_ <= 0 || !written) {
    error_ = "gnome-keyring-daemon could not be started";
    return;
  }
  // The daemon may already run while its name is still unowned, so readiness is judged by the bus
  // name, within 30 s.
  if (!wait_for([] { return name_on_bus("org.freedesktop.secrets"); }, std::chrono::seconds(30)))
    error_ = "gnome-keyring-daemon did not take org.freedesktop.secrets";
}

void SecretService::stop() { end(pid_); }

PrivateKeyring::PrivateKeyring() {
  char tmpl[] = "/tmp/qv-keyring-XXXXXX";
  if (!::mkdtemp(tmpl)) {
    error_ = "no folder for the keyring";
    return;
  }
  root_ = tmpl;
  const std::filesystem::path home = root_ / "home", run = root_ / "run";
  std::filesystem::create_directories(home);
  std::filesystem::create_directories(run);
  std::filesystem::permissions(run, std::filesystem::perms::owner_all);
  ::setenv("HOME", home.c_str(), 1);
  ::setenv("XDG_RUNTIME_DIR", run.c_str(), 1);
  ::setenv("XDG_DATA_HOME", (home / ".local/share").c_str(), 1);
  ::setenv("XDG_CONFIG_HOME", (home / ".config").c_str(), 1);
  ::setenv("XDG_CACHE_HOME", (home / ".cache").c_str(), 1);
  // The bus folder is "run", so the socket is run/bus.
  if (!bus_.start(run)) {
    error_ = "dbus-daemon did not start";
    return;
  }
  ::setenv("DBUS_SESSION_BUS_ADDRESS", bus_.address().c_str(), 1);
  restart();
}

PrivateKeyring::~PrivateKeyring() {
  // The keyring daemon ends before the bus it is on.
  service_.reset();
  bus_.stop();
  std::error_code ec;
  // The error_code overload keeps a failed removal from throwing out of the destructor.
  if (!root_.empty()) std::filesystem::remove_all(root_, ec);
}

bool PrivateKeyring::restart() {
  // The old daemon is ended before the new one spawns, so the two never contend for the name.
  service_.reset();
  service_ = std::make_unique<SecretService>();
  error_ = service_->error();
  return error_.empty();
}

void PrivateKeyring::stop_service() {
  if (service_) service_->stop();
}

}  // namespace qv::testing
