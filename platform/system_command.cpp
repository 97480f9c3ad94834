#include "platform/system_command.hpp"

#include <utility>

namespace platform::system_command {

std::expected<process::Output, process::SpawnError> run(std::string_view program, std::vector<std::string> args) {
  Invocation call = translate(program, std::move(args));
  return process::run(call.program, call.args);
}

}  // namespace platform::system_command
