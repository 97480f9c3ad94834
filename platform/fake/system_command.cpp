// Tests put executables named after the macOS tools first on PATH: the
// tools run by their own names with their own arguments.
#include "platform/system_command.hpp"

#include <utility>

namespace platform::system_command {

Translation translate(std::string_view program, std::vector<std::string> args) {
  return Invocation{std::string(program), std::move(args)};
}

}  // namespace platform::system_command
