// The macOS tools on Linux: `say` becomes espeak-ng, the frontmost
// application script and `screencapture` are answered in this process from
// the X server. Each answers with an exit status and outputs the way the
// tool would, so the callers' handling of a failure stays the same. Any
// other call runs the tool by its own name (and fails to start here).
#include "platform/system_command.hpp"
#include "platform/linux/desktop_tools.hpp"

#include <utility>

namespace platform::system_command {

namespace {

// The one script the application hands to `osascript`.
constexpr std::string_view kFrontmostAppScript =
    "tell application \"System Events\" to get name of first application process whose frontmost is true";

process::Output exited(int code, std::string out, std::string err) {
  process::Output o;
  o.exit_code = code;
  o.stdout_bytes = std::move(out);
  o.stderr_bytes = std::move(err);
  return o;
}

}  // namespace

Translation translate(std::string_view program, std::vector<std::string> args) {
  if (program == "say" && args.size() == 3 && args[0] == "-v") {
    std::vector<std::string> speech;
    if (auto voice = linux_backend::espeak_voice(args[1]); !voice.empty()) speech = {"-v", std::string(voice)};
    // The text goes on standard input, read whole before the speech starts:
    // one argument holds at most 128 KiB here, and a text on standard input
    // is never taken for an option, whatever it begins with.
    speech.push_back("--stdin");
    return Invocation{"espeak-ng", std::move(speech), std::move(args[2])};
  }
  if (program == "osascript" && args.size() == 2 && args[0] == "-e" && args[1] == kFrontmostAppScript) {
    return InProcess([] {
      auto name = linux_backend::active_app_name();
      return name ? exited(0, *name + "\n", "") : exited(1, "", name.error() + "\n");
    });
  }
  if (program == "screencapture" && args.size() == 4 && args[0] == "-x" && args[1] == "-t" && args[2] == "png") {
    return InProcess([file = std::move(args[3])] {
      auto written = linux_backend::capture_screen_png(file);
      return written ? exited(0, "", "") : exited(1, "", written.error() + "\n");
    });
  }
  return Invocation{std::string(program), std::move(args)};
}

}  // namespace platform::system_command
