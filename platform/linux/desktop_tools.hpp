#pragma once
// What the Linux build does for the macOS tools: speech through espeak-ng,
// the active window's application from the window manager's hints, and a
// PNG of the whole X screen. The X work runs over a display connection of
// its own on a thread of its own, so a server that does not answer costs
// the caller at most the bound and an X error never ends the process. Each
// tool's X work runs one piece at a time: a hung server holds one thread per
// tool, and a call that finds the previous piece still running waits for it
// within its own bound.

#include <chrono>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

namespace platform::system_command::linux_backend {

// How long the X work may hold its caller (the main thread, for the tools).
inline constexpr std::chrono::milliseconds kActiveAppLimit{2000};
inline constexpr std::chrono::milliseconds kScreenshotLimit{10000};

// any thread. The espeak-ng voice for a `say` voice name (case-insensitive);
// empty for a name without a counterpart, which speaks in espeak-ng's
// default voice.
std::string_view espeak_voice(std::string_view say_voice);

// any thread. The class name (second string of WM_CLASS) of the window that
// _NET_ACTIVE_WINDOW names, as UTF-8. Errors: a one-line reason.
std::expected<std::string, std::string> active_app_name(std::chrono::milliseconds limit = kActiveAppLimit);

// any thread. The root window (every monitor) as an RGB PNG in `file`,
// written beside it under another name and renamed over it once whole, on
// the calling thread once the pixels are in: nothing is written after the
// call has returned.
std::expected<void, std::string> capture_screen_png(const std::filesystem::path& file,
                                                    std::chrono::milliseconds limit = kScreenshotLimit);

}  // namespace platform::system_command::linux_backend
