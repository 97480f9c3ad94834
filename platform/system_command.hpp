#pragma once
// The macOS system tools the application runs (`say`, `osascript`,
// `screencapture`), called by their macOS names with their macOS arguments.
// Each backend maps a tool to this machine's counterpart: another program,
// or work done in this process that answers as a child would (exit status,
// standard output, standard error). Callers never know which.

#include "platform/process.hpp"

#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace platform::system_command {

// A program, its arguments and what goes to its standard input (nothing:
// /dev/null), as process::run takes them.
struct Invocation {
  std::string program;
  std::vector<std::string> args;
  std::optional<std::string> stdin_bytes;
  bool operator==(const Invocation&) const = default;
};

// Work done in this process in place of a child; it returns what the
// child's run would have (an exit status and its outputs).
using InProcess = std::function<process::Output()>;

using Translation = std::variant<Invocation, InProcess>;

// any thread. What this machine does for the macOS tool `program` called
// with `args` (defined by the backend).
Translation translate(std::string_view program, std::vector<std::string> args);

// any thread. Runs the translation and waits for it: a program through
// process::run, in-process work on the calling thread.
std::expected<process::Output, process::SpawnError> run(std::string_view program, std::vector<std::string> args);

}  // namespace platform::system_command
