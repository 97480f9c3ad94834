/*
 * Runs a macOS tool as the backend translates it: in-process work is called on this thread,
 * otherwise the mapped program runs with its arguments and standard input.
 */
#include "platform/system_command.hpp"

#include <utility>

namespace platform::system_command {

std::expected<process::Output, process::SpawnError> run(std::string_view program, std::vector<std::string> args) {
  Translation call = translate(program, std::move(args));
  if (auto* work = std::get_if<InProcess>(&call)) return (*work)();
  auto& child = std::get<Invocation>(call);
  process::RunOptions options;
  options.stdin_bytes = std::move(child.stdin_bytes);
  return process::run(child.program, child.args, options);
}

}  // namespace platform::system_command
