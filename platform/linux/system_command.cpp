// The Linux counterparts of the macOS tools (speech through espeak-ng, the
// active window's application name, a PNG of the screen) come with the
// desktop host. Until then each tool runs by its own name: where no program
// of that name exists, the call fails as a tool that cannot be started.
#include "platform/system_command.hpp"

#include <utility>

namespace platform::system_command {

Invocation translate(std::string_view program, std::vector<std::string> args) {
  return {std::string(program), std::move(args)};
}

}  // namespace platform::system_command
