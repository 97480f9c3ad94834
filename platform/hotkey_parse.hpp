#pragma once
// Global-shortcut strings ("CmdOrCtrl+M", "Alt+Shift+Space", "Ctrl+`") read
// into modifier bits and one key code, and written back. Pure code: the
// window-system host turns the record into a real key grab.
//
// Grammar: parts separated by '+', blanks around a part ignored, names
// compared case-insensitively; any number of modifiers and exactly one key,
// in any order. CmdOrCtrl / CommandOrControl is Control on this platform.

#include "base/error.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace platform::hotkey {

namespace modifier {
inline constexpr uint32_t shift = 1u << 0;
inline constexpr uint32_t control = 1u << 1;
inline constexpr uint32_t alt = 1u << 2;    // Option on a Mac keyboard
inline constexpr uint32_t super = 1u << 3;  // Command / the Windows key
inline constexpr uint32_t all = shift | control | alt | super;
}  // namespace modifier

// Keys by their position on a US keyboard (the names of the W3C UI Events
// "code" values), so a shortcut means the same physical key on any layout.
enum class Key : uint32_t {
  None = 0,
  // letters A..Z
  A, B, C, D, E, F, G, H, I, J, K, L, M, N, O, P, Q, R, S, T, U, V, W, X, Y, Z,
  // digits of the main row
  Digit0, Digit1, Digit2, Digit3, Digit4, Digit5, Digit6, Digit7, Digit8, Digit9,
  F1, F2, F3, F4, F5, F6, F7, F8, F9, F10, F11, F12,
  F13, F14, F15, F16, F17, F18, F19, F20, F21, F22, F23, F24,
  Space, Enter, Tab, Escape, Backspace, Delete, Insert, Home, End, PageUp, PageDown,
  ArrowUp, ArrowDown, ArrowLeft, ArrowRight,
  // punctuation
  Backquote, Minus, Equal, BracketLeft, BracketRight, Backslash, Semicolon, Quote, Comma, Period, Slash,
  // keypad
  Numpad0, Numpad1, Numpad2, Numpad3, Numpad4, Numpad5, Numpad6, Numpad7, Numpad8, Numpad9,
  NumpadAdd, NumpadSubtract, NumpadMultiply, NumpadDivide, NumpadDecimal, NumpadEnter,
  PrintScreen, ScrollLock, Pause, CapsLock, NumLock, ContextMenu,
  AudioVolumeUp, AudioVolumeDown, AudioVolumeMute, MediaPlayPause, MediaStop, MediaTrackNext,
  MediaTrackPrevious,
  Last_ = MediaTrackPrevious,
};

struct Shortcut {
  uint32_t modifiers = 0;  // modifier:: bits
  Key key = Key::None;

  // any thread. Derived from modifiers and key alone: equal shortcuts have
  // equal ids however they were written, different ones different ids.
  uint32_t id() const { return (modifiers << 16) | static_cast<uint32_t>(key); }
  bool operator==(const Shortcut&) const = default;
};

// any thread. Fails with a message that quotes the offending part.
qv::Result<Shortcut> parse(std::string_view text);

// any thread. Canonical text: modifiers as "Ctrl+Alt+Shift+Super+" in this
// order, then the key's name ("M", "5", "F12", "Space", "Backquote").
// parse(format(s)) == s for every valid shortcut.
std::string format(const Shortcut& shortcut);

// any thread. The key's canonical name; empty for Key::None or a value
// outside the enumeration.
std::string_view key_name(Key key);

// any thread. A key by one of its names (canonical, alias or character),
// case-insensitively; nullopt when none matches.
std::optional<Key> key_from_name(std::string_view name);

}  // namespace platform::hotkey
