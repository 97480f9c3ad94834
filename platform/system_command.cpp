#include "platform/system_command.hpp"

#include <utility>

namespace platform::system_command {

std::expected<process::Output, process::SpawnError> run(std::string_view program, std::vector<std::string> args) {
  Translation call = translate(program, std::move(args));
  if (auto* work = std::get_if<InProcess>(&call)) return (*work)();
  const auto& child = std::get<Invocation>(call);
  return process::run(child.program, child.args);
}

}  // namespace platform::system_command
