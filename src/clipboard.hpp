#pragma once
// The system clipboard and simulated keystrokes: putting dictated text on
// the clipboard, pasting it into the focused application with Command-V,
// and reading that application's selection through Command-C. No state is
// kept between calls.

#include "base/error.hpp"
#include "framework/app.hpp"

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace clipboard {

inline constexpr uint16_t kKeyV = 9;                 // ANSI V
inline constexpr uint16_t kKeyC = 8;                 // ANSI C
inline constexpr uint64_t kCommandFlags = 0x100000;  // the Command modifier alone
inline constexpr int32_t kSourceStateHidSystem = 1;
inline constexpr uint32_t kTapLocationHid = 0;
inline constexpr std::chrono::milliseconds kPasteDelay{100};
inline constexpr std::chrono::milliseconds kCopyWait{150};
inline constexpr std::string_view kTrustedCheckOptionPrompt = "AXTrustedCheckOptionPrompt";

// any thread. Replaces the clipboard's contents with `text` as plain text.
// Errors: "Failed to access clipboard", "Failed to set clipboard text".
qv::Result<void> copy_to_clipboard(const std::string& text);

// main thread only. Waits 100 ms, then posts Command-V (key 9 down, then up,
// flags 0x100000, tap 0). Errors: "Failed to create CGEventSource",
// "Failed to create key-down CGEvent", "Failed to create key-up CGEvent".
qv::Result<void> simulate_paste();

// main thread only. The focused application's selection through Command-C
// and a 150 ms wait; nullopt when nothing but white space was copied. The
// clipboard's earlier contents are put back. Errors: "Failed to access
// clipboard", "Failed to create CGEventSource for copy", "Failed to create
// key-down CGEvent for copy", "Failed to create key-up CGEvent for copy".
qv::Result<std::optional<std::string>> get_selected_text();

// any thread. Whether the application is trusted for Accessibility; when it
// is not, the system asks the user (without waiting). Callers may ignore it.
bool prompt_accessibility_if_needed();

// Command bodies (asynchronous: any thread but the main thread, where they
// would otherwise wait for themselves; there they run the step directly).
// Errors are the failing step's outermost message.

// `paste_text`: copies `text`, then pastes it on the main thread and waits.
// "Paste channel closed" when the main-thread task is lost.
std::expected<void, std::string> paste_text(fw::AppHandle app, std::string text);

// `get_selected_text_cmd`: the selection (nullopt is JSON null).
// "Selection channel closed" when the main-thread task is lost.
std::expected<std::optional<std::string>, std::string> get_selected_text_cmd(fw::AppHandle app);

// The same bodies over any way of posting to the main thread, so that a
// task lost before it runs can be shown. `on_main` says whether the caller
// already is the main thread.
using MainThreadPoster = std::function<qv::Result<void>(std::function<void()>)>;
std::expected<void, std::string> paste_text_via(const MainThreadPoster& post, bool on_main, std::string text);
std::expected<std::optional<std::string>, std::string> get_selected_text_via(const MainThreadPoster& post,
                                                                             bool on_main);

// any thread. `text` without Unicode White_Space at either end (bytes that
// are not UTF-8 count as content).
std::string_view trim_white_space(std::string_view text);

}  // namespace clipboard
