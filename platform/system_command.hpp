#pragma once
// The macOS system tools the application runs (`say`, `osascript`,
// `screencapture`), called by their macOS names with their macOS arguments.
// Each backend maps a tool to this machine's counterpart; callers never
// know which program really runs.

#include "platform/process.hpp"

#include <expected>
#include <string>
#include <string_view>
#include <vector>

namespace platform::system_command {

// A program and its arguments, as process::run takes them.
struct Invocation {
  std::string program;
  std::vector<std::string> args;
  bool operator==(const Invocation&) const = default;
};

// any thread. What this machine runs for the macOS tool `program` called
// with `args` (defined by the backend).
Invocation translate(std::string_view program, std::vector<std::string> args);

// any thread. Runs the translated invocation and waits for it (process::run).
std::expected<process::Output, process::SpawnError> run(std::string_view program, std::vector<std::string> args);

}  // namespace platform::system_command
