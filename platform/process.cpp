#include "platform/process.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <ctime>
#include <mutex>
#include <string>
#include <thread>

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace platform::process {

namespace {

struct Withheld {
  std::mutex mutex;
  std::vector<std::string> names;
};
Withheld& withheld() {
  static Withheld w;
  return w;
}

SpawnError spawn_error(std::string_view program, int err) {
  SpawnErrorKind kind = SpawnErrorKind::Other;
  std::string what;
  switch (err) {
    case ENOENT:
    case ENOTDIR:
      kind = SpawnErrorKind::NotFound;
      what = "program not found";
      break;
    case EACCES:
    case EPERM:
      kind = SpawnErrorKind::PermissionDenied;
      what = "permission denied";
      break;
    default:
      what = std::strerror(err);
  }
  return SpawnError{kind, err, fmt::format("could not start {}: {}", program, what)};
}

// Closes on scope exit; -1 means nothing to close.
struct Fd {
  int fd = -1;
  Fd() = default;
  explicit Fd(int f) : fd(f) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() { reset(); }
  void reset() {
    if (fd >= 0) ::close(fd);
    fd = -1;
  }
};

struct Pipe {
  Fd read, write;
};

bool make_pipe(Pipe& p) {
  int fds[2];
  // Close-on-exec, so a child started by another thread never inherits our ends.
  if (::pipe2(fds, O_CLOEXEC) != 0) return false;
  p.read.fd = fds[0];
  p.write.fd = fds[1];
  return true;
}

std::optional<SpawnError> check_names(std::string_view program, const std::vector<std::string>& args) {
  if (program.empty()) return SpawnError{SpawnErrorKind::Invalid, 0, "could not start a program: no name given"};
  auto has_nul = [](std::string_view s) { return s.find('\0') != std::string_view::npos; };
  if (has_nul(program)) return SpawnError{SpawnErrorKind::Invalid, 0, "could not start a program: NUL in its name"};
  for (const auto& a : args)
    if (has_nul(a)) return SpawnError{SpawnErrorKind::Invalid, 0, fmt::format("could not start {}: NUL in an argument", program)};
  return std::nullopt;
}

// The child gets default signal dispositions and an empty mask whatever the
// calling thread had (a caller may block SIGPIPE or ignore SIGCHLD).
struct SpawnAttr {
  posix_spawnattr_t attr;
  explicit SpawnAttr(bool new_session) {
    posix_spawnattr_init(&attr);
    sigset_t none, all;
    sigemptyset(&none);
    sigfillset(&all);
    posix_spawnattr_setsigmask(&attr, &none);
    posix_spawnattr_setsigdefault(&attr, &all);
    short flags = POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
    if (new_session) flags |= POSIX_SPAWN_SETSID;
    posix_spawnattr_setflags(&attr, flags);
  }
  ~SpawnAttr() { posix_spawnattr_destroy(&attr); }
};

struct FileActions {
  posix_spawn_file_actions_t fa;
  FileActions() { posix_spawn_file_actions_init(&fa); }
  ~FileActions() { posix_spawn_file_actions_destroy(&fa); }
};

std::expected<pid_t, SpawnError> spawn(std::string_view program, const std::vector<std::string>& args,
                                       FileActions& actions, bool new_session) {
  std::string prog(program);
  std::vector<char*> argv;
  argv.reserve(args.size() + 2);
  argv.push_back(prog.data());
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  SpawnAttr attr(new_session);
  pid_t pid = -1;
  // glibc's posix_spawnp reports the exec failure (ENOENT, EACCES) itself.
  std::vector<char*> env = child_environment();
  int rc = ::posix_spawnp(&pid, prog.c_str(), &actions.fa, &attr.attr, argv.data(), env.data());
  if (rc != 0) return std::unexpected(spawn_error(program, rc));
  return pid;
}

// False when the status is lost (SIGCHLD ignored: the kernel reaped it).
bool wait_child(pid_t pid, int& status) {
  for (;;) {
    if (::waitpid(pid, &status, 0) == pid) return true;
    if (errno != EINTR) return false;
  }
}

// Writing to a program that has closed its input must not kill us with
// SIGPIPE: the signal is blocked on this thread and a pending one consumed.
class SigpipeGuard {
 public:
  SigpipeGuard() {
    sigemptyset(&pipe_);
    sigaddset(&pipe_, SIGPIPE);
    sigset_t pending;
    sigpending(&pending);
    was_pending_ = sigismember(&pending, SIGPIPE) == 1;
    pthread_sigmask(SIG_BLOCK, &pipe_, &old_);
  }
  ~SigpipeGuard() {
    if (!was_pending_) {
      timespec zero{0, 0};
      while (sigtimedwait(&pipe_, nullptr, &zero) == SIGPIPE) {
      }
    }
    pthread_sigmask(SIG_SETMASK, &old_, nullptr);
  }

 private:
  sigset_t pipe_, old_;
  bool was_pending_ = false;
};

}  // namespace

void withhold_from_children(std::string_view name) {
  auto& w = withheld();
  std::lock_guard lock(w.mutex);
  if (std::ranges::find(w.names, name) == w.names.end()) w.names.emplace_back(name);
}

std::vector<char*> child_environment() {
  auto& w = withheld();
  std::lock_guard lock(w.mutex);
  std::vector<char*> env;
  for (char** e = environ; *e; ++e) {
    const std::string_view entry(*e);
    const std::string_view name = entry.substr(0, entry.find('='));
    if (std::ranges::find(w.names, name) == w.names.end()) env.push_back(*e);
  }
  env.push_back(nullptr);
  return env;
}

std::expected<Output, SpawnError> run(std::string_view program, const std::vector<std::string>& args,
                                      const RunOptions& options) {
  if (auto bad = check_names(program, args)) return std::unexpected(*bad);
  Pipe in, out, err;
  if (!make_pipe(out) || !make_pipe(err) || (options.stdin_bytes && !make_pipe(in)))
    return std::unexpected(spawn_error(program, errno));

  FileActions actions;
  if (options.stdin_bytes)
    posix_spawn_file_actions_adddup2(&actions.fa, in.read.fd, STDIN_FILENO);
  else
    posix_spawn_file_actions_addopen(&actions.fa, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions.fa, out.write.fd, STDOUT_FILENO);
  posix_spawn_file_actions_adddup2(&actions.fa, err.write.fd, STDERR_FILENO);

  auto pid = spawn(program, args, actions, false);
  in.read.reset();
  out.write.reset();
  err.write.reset();
  if (!pid) return std::unexpected(pid.error());

  SigpipeGuard guard;
  Output result;
  std::string_view pending = options.stdin_bytes ? std::string_view(*options.stdin_bytes) : std::string_view();
  if (in.write.fd >= 0) {
    ::fcntl(in.write.fd, F_SETFL, ::fcntl(in.write.fd, F_GETFL) | O_NONBLOCK);
    if (pending.empty()) in.write.reset();
  }
  struct Stream {
    Fd* fd;
    std::string* bytes;
    bool* truncated;
  };
  Stream streams[2] = {{&out.read, &result.stdout_bytes, &result.stdout_truncated},
                       {&err.read, &result.stderr_bytes, &result.stderr_truncated}};
  char buf[65536];
  // Feed standard input and drain both outputs together: a program that
  // writes much before reading all its input would otherwise deadlock us.
  while (out.read.fd >= 0 || err.read.fd >= 0 || in.write.fd >= 0) {
    pollfd fds[3];
    int n = 0;
    int idx_in = -1, idx_out[2] = {-1, -1};
    if (in.write.fd >= 0) {
      idx_in = n;
      fds[n++] = pollfd{in.write.fd, POLLOUT, 0};
    }
    for (int s = 0; s < 2; ++s)
      if (streams[s].fd->fd >= 0) {
        idx_out[s] = n;
        fds[n++] = pollfd{streams[s].fd->fd, POLLIN, 0};
      }
    if (::poll(fds, n, -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    if (idx_in >= 0 && fds[idx_in].revents) {
      ssize_t w = ::write(in.write.fd, pending.data(), pending.size());
      if (w > 0) pending.remove_prefix(std::size_t(w));
      if ((w < 0 && errno != EAGAIN && errno != EINTR) || pending.empty()) in.write.reset();
    }
    for (int s = 0; s < 2; ++s) {
      if (idx_out[s] < 0 || !fds[idx_out[s]].revents) continue;
      ssize_t r = ::read(streams[s].fd->fd, buf, sizeof buf);
      if (r > 0) {
        std::size_t room = options.max_output_bytes - std::min(options.max_output_bytes, streams[s].bytes->size());
        std::size_t take = std::min(room, std::size_t(r));
        streams[s].bytes->append(buf, take);
        if (take < std::size_t(r)) *streams[s].truncated = true;
      } else if (r == 0 || (errno != EINTR && errno != EAGAIN)) {
        streams[s].fd->reset();
      }
    }
  }
  int status = 0;
  // Without a status the Output says neither an exit code nor a signal:
  // never a success that nobody saw.
  if (!wait_child(*pid, status)) return result;
  if (WIFEXITED(status)) result.exit_code = WEXITSTATUS(status);
  if (WIFSIGNALED(status)) result.signal = WTERMSIG(status);
  return result;
}

std::expected<pid_t, SpawnError> spawn_detached(std::string_view program, const std::vector<std::string>& args) {
  if (auto bad = check_names(program, args)) return std::unexpected(*bad);
  FileActions actions;
  posix_spawn_file_actions_addopen(&actions.fa, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions.fa, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions.fa, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
  auto pid = spawn(program, args, actions, true);
  if (!pid) return pid;
  // Reap it whenever it ends, so no zombie stays behind.
  try {
    std::thread([p = *pid] {
      int status;
      (void)wait_child(p, status);
    }).detach();
  } catch (const std::system_error&) {
    // No thread to spare: the child becomes a zombie until we exit; that is
    // better than reporting a start that happened as a failure.
  }
  return pid;
}

}  // namespace platform::process
