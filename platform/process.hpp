#pragma once
// Child processes without a shell: a program found by name on PATH (or given
// as a path), its arguments passed as they are, so no argument can change
// what runs. `run` waits and collects the output; `spawn_detached` starts
// the program and leaves it alone.

#include <sys/types.h>

#include <cstddef>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace platform::process {

struct Output {
  std::optional<int> exit_code;  // set when the program exited
  std::optional<int> signal;     // set when a signal ended it
  std::string stdout_bytes;
  std::string stderr_bytes;
  bool stdout_truncated = false;  // more than RunOptions::max_output_bytes came
  bool stderr_truncated = false;

  bool success() const { return exit_code && *exit_code == 0; }  // any thread
};

struct RunOptions {
  // Written to the program's standard input, which is then closed; without
  // it standard input is /dev/null.
  std::optional<std::string> stdin_bytes;
  // Per stream; bytes beyond it are read and dropped, so a chatty program
  // neither blocks nor fills our memory.
  std::size_t max_output_bytes = std::size_t(64) << 20;
};

enum class SpawnErrorKind {
  NotFound,          // no such program on PATH (or at the path)
  PermissionDenied,  // found but not executable
  Invalid,           // empty program name, or a NUL byte in a name or argument
  Other,             // pipes, resources, any other failure to start
};

struct SpawnError {
  SpawnErrorKind kind;
  int error_number = 0;  // errno, 0 for Invalid
  std::string message;   // names the program, never the arguments
};

// any thread. Runs `program` with `args` (argv[1...]) and waits for it.
// Fails only when the program could not be started; a program that runs and
// fails is a success whose Output says how it ended.
std::expected<Output, SpawnError> run(std::string_view program, const std::vector<std::string>& args,
                                      const RunOptions& options = {});

// any thread. Starts `program` with `args` in a session of its own, with
// standard input, output and error on /dev/null, and does not wait for it
// (a background thread reaps it). Returns its process id.
std::expected<pid_t, SpawnError> spawn_detached(std::string_view program, const std::vector<std::string>& args);

// any thread. `name` is a variable this process put into its environment
// for itself (for the web engine it hosts, whose processes inherit it): the
// programs it starts do not get it, so that they see the environment the
// process was started with.
void withhold_from_children(std::string_view name);

// any thread. The environment of a program this process starts: its own
// without the variables withheld from children, as posix_spawn takes it (the
// entries point into `environ`, valid until the environment changes).
std::vector<char*> child_environment();

// any thread. The system command that opens `url` with the desktop's
// default handler (`open` on macOS; on Linux `xdg-open`), given the URL as
// its one argument, started and not waited for.
std::expected<pid_t, SpawnError> open_url(std::string_view url);

}  // namespace platform::process
