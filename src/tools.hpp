#pragma once
// Desktop tools of the assistant: the frontmost application's name and a
// screenshot, each asked of a macOS system tool run as a child process.
// Both are synchronous commands: they run on the main thread, one at a time.

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

namespace tools {

// The script handed to `osascript` as one argument.
inline constexpr std::string_view kFrontmostAppScript =
    "tell application \"System Events\" to get name of first application process whose frontmost is true";
inline constexpr std::string_view kScreenshotFileName = "quorvelin_screenshot.png";

// main thread (synchronous command). The frontmost application's name
// (`osascript`'s output, trimmed). Errors: "Failed to get active app: {}"
// around "osascript failed: {}" or "osascript error: {}".
std::expected<std::string, std::string> get_active_app();

// main thread (synchronous command). Captures the screen with
// `screencapture` into "quorvelin_screenshot.png" in a folder of this
// capture's own (0700, a fresh name in the temporary folder), removes the
// folder and returns the file's bytes as standard base64. Errors:
// "Screenshot failed: {}" around "Failed to create screenshot folder: {}",
// "screencapture failed: {}", "screencapture error: {}" or
// "Failed to read screenshot: {}".
std::expected<std::string, std::string> take_screenshot_cmd();

}  // namespace tools
