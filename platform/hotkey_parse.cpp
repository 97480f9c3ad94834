/*
 * Turns shortcut text into a Shortcut of modifier bits and one Key, and writes a Shortcut back as
 * text. parse splits the text at each '+', trims blanks from each part, and tries the part first
 * as a modifier name, then as a key name. key_from_name, key_name and format all scan one name
 * table that is built once on first use. Every name comparison folds ASCII letters only.
 */
#include "platform/hotkey_parse.hpp"

#include <fmt/format.h>

#include <array>
#include <vector>

namespace platform::hotkey {

namespace {

// One table row: the name format writes for the key, and the other names parse also accepts.
struct KeyNames {
  Key key;
  std::string_view canonical;
  std::vector<std::string_view> aliases;
};

const std::vector<KeyNames>& key_table() {
  // Built in a function-local static, so it is made once, and C++ runs its initialisation on one
  // thread only.
  static const std::vector<KeyNames> table = [] {
    std::vector<KeyNames> t;
    static constexpr std::array<std::string_view, 26> letters = {
        "A", "B", "C", "D", "E", "F", "G", "H", "I", "J", "K", "L", "M",
        "N", "O", "P", "Q", "R", "S", "T", "U", "V", "W", "X", "Y", "Z"};
    static constexpr std::array<std::string_view, 26> key_letters = {
        "KeyA", "KeyB", "KeyC", "KeyD", "KeyE", "KeyF", "KeyG", "KeyH", "KeyI", "KeyJ", "KeyK", "KeyL", "KeyM",
        "KeyN", "KeyO", "KeyP", "KeyQ", "KeyR", "KeyS", "KeyT", "KeyU", "KeyV", "KeyW", "KeyX", "KeyY", "KeyZ"};
    // Key values come from an offset into the enumeration, which needs A..Z listed in order: i = 2
    // gives Key::A + 2, which is Key::C, named "C" with alias "KeyC".
    for (uint32_t i = 0; i < 26; ++i)
      t.push_back({Key(uint32_t(Key::A) + i), letters[i], {key_letters[i]}});
    static constexpr std::array<std::string_view, 10> digits = {"0", "1", "2", "3", "4", "5", "6", "7", "8", "9"};
    static constexpr std::array<std::string_view, 10> digit_names = {
        "Digit0", "Digit1", "Digit2", "Digit3", "Digit4", "Digit5", "Digit6", "Digit7", "Digit8", "Digit9"};
    for (uint32_t i = 0; i < 10; ++i)
      t.push_back({Key(uint32_t(Key::Digit0) + i), digits[i], {digit_names[i]}});
    static constexpr std::array<std::string_view, 24> fkeys = {
        "F1",  "F2",  "F3",  "F4",  "F5",  "F6",  "F7",  "F8",  "F9",  "F10", "F11", "F12",
        "F13", "F14", "F15", "F16", "F17", "F18", "F19", "F20", "F21", "F22", "F23", "F24"};
    // F keys have no aliases; like the digit and keypad runs, they rely on consecutive
    // enumerators, here from Key::F1.
    for (uint32_t i = 0; i < 24; ++i) t.push_back({Key(uint32_t(Key::F1) + i), fkeys[i], {}});
    static constexpr std::array<std::string_view, 10> numpad = {
        "Numpad0", "Numpad1", "Numpad2", "Numpad3", "Numpad4", "Numpad5", "Numpad6", "Numpad7", "Numpad8", "Numpad9"};
    static constexpr std::array<std::string_view, 10> num = {"Num0", "Num1", "Num2", "Num3", "Num4",
                                                            "Num5", "Num6", "Num7", "Num8", "Num9"};
    for (uint32_t i = 0; i < 10; ++i) t.push_back({Key(uint32_t(Key::Numpad0) + i), numpad[i], {num[i]}});
    // The remaining keys are listed one by one; the first name is the canonical one, so format
    // writes "Up" even for text that said "ArrowUp".
    std::vector<KeyNames> rest = {
        {Key::Space, "Space", {}},
        {Key::Enter, "Enter", {"Return"}},
        {Key::Tab, "Tab", {}},
        {Key::Escape, "Escape", {"Esc"}},
        {Key::Backspace, "Backspace", {}},
        {Key::Delete, "Delete", {"Del"}},
        {Key::Insert, "Insert", {"Ins"}},
        {Key::Home, "Home", {}},
        {Key::End, "End", {}},
        {Key::PageUp, "PageUp", {"PgUp"}},
        {Key::PageDown, "PageDown", {"PgDn"}},
        {Key::ArrowUp, "Up", {"ArrowUp"}},
        {Key::ArrowDown, "Down", {"ArrowDown"}},
        {Key::ArrowLeft, "Left", {"ArrowLeft"}},
        {Key::ArrowRight, "Right", {"ArrowRight"}},
        {Key::Backquote, "Backquote", {"`", "Grave"}},
        {Key::Minus, "Minus", {"-"}},
        {Key::Equal, "Equal", {"="}},
        {Key::BracketLeft, "BracketLeft", {"["}},
        {Key::BracketRight, "BracketRight", {"]"}},
        {Key::Backslash, "Backslash", {"\\"}},
        {Key::Semicolon, "Semicolon", {";"}},
        {Key::Quote, "Quote", {"'"}},
        {Key::Comma, "Comma", {","}},
        {Key::Period, "Period", {"."}},
        {Key::Slash, "Slash", {"/"}},
        {Key::NumpadAdd, "NumpadAdd", {"NumAdd"}},
        {Key::NumpadSubtract, "NumpadSubtract", {"NumSub", "NumSubtract"}},
        {Key::NumpadMultiply, "NumpadMultiply", {"NumMult", "NumMultiply"}},
        {Key::NumpadDivide, "NumpadDivide", {"NumDiv", "NumDivide"}},
        {Key::NumpadDecimal, "NumpadDecimal", {"NumDec", "NumDecimal"}},
        {Key::NumpadEnter, "NumpadEnter", {"NumEnter"}},
        {Key::PrintScreen, "PrintScreen", {"PrtSc"}},
        {Key::ScrollLock, "ScrollLock", {}},
        {Key::Pause, "Pause", {}},
        {Key::CapsLock, "CapsLock", {}},
        {Key::NumLock, "NumLock", {}},
        {Key::ContextMenu, "ContextMenu", {"Menu"}},
        {Key::AudioVolumeUp, "VolumeUp", {"AudioVolumeUp"}},
        {Key::AudioVolumeDown, "VolumeDown", {"AudioVolumeDown"}},
        {Key::AudioVolumeMute, "VolumeMute", {"AudioVolumeMute"}},
        {Key::MediaPlayPause, "MediaPlayPause", {}},
        {Key::MediaStop, "MediaStop", {}},
        {Key::MediaTrackNext, "MediaNextTrack", {"MediaTrackNext"}},
        {Key::MediaTrackPrevious, "MediaPrevTrack", {"MediaTrackPrevious"}},
    };
    for (auto& k : rest) t.push_back(std::move(k));
    return t;
  }();
  return table;
}

// Lengths must match; only 'A'..'Z' are folded, so bytes outside ASCII must match exactly.
bool iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    auto lower = [](char c) { return (c >= 'A' && c <= 'Z') ? char(c - 'A' + 'a') : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

std::optional<uint32_t> modifier_from_name(std::string_view name) {
  struct M {
    std::string_view name;
    uint32_t bits;
  };
  // Several names share one bit, so "Cmd+Command+X" sets super once and still parses.
  static constexpr M mods[] = {
      {"Shift", modifier::shift},
      {"Control", modifier::control},
      {"Ctrl", modifier::control},
      {"Alt", modifier::alt},
      {"Option", modifier::alt},
      {"Super", modifier::super},
      {"Command", modifier::super},
      {"Cmd", modifier::super},
      {"Meta", modifier::super},
      // The portable "primary" modifier; Control everywhere but on a Mac.
      {"CommandOrControl", modifier::control},
      {"CommandOrCtrl", modifier::control},
      {"CmdOrCtrl", modifier::control},
      {"CmdOrControl", modifier::control},
  };
  for (const auto& m : mods)
    if (iequals(m.name, name)) return m.bits;
  return std::nullopt;
}

// Strips only spaces and tabs; other whitespace stays and makes the part unknown.
std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

}  // namespace

// Linear scan in table order, checking a row's canonical name and then each of its aliases before
// the next row; the first match wins.
std::optional<Key> key_from_name(std::string_view name) {
  for (const auto& k : key_table()) {
    if (iequals(k.canonical, name)) return k.key;
    for (auto alias : k.aliases)
      if (iequals(alias, name)) return k.key;
  }
  return std::nullopt;
}

// No row holds Key::None, so it and values outside the table fall through to an empty view.
std::string_view key_name(Key key) {
  for (const auto& k : key_table())
    if (k.key == key) return k.canonical;
  return {};
}

qv::Result<Shortcut> parse(std::string_view text) {
  // Blank text fails here with its own message, before any splitting.
  if (trim(text).empty()) return qv::fail("empty shortcut");
  Shortcut s;
  std::string_view key_part;
  std::size_t start = 0;
  for (;;) {
    std::size_t plus = text.find('+', start);
    // The part runs from start to the next '+' or the end. "Ctrl + M" yields "Ctrl" and "M";
    // "Ctrl++" or a trailing '+' yields an empty part, so '+' itself can never be a key.
    std::string_view part = trim(text.substr(start, plus == std::string_view::npos ? std::string_view::npos : plus - start));
    if (part.empty()) return qv::fail(fmt::format("empty part in shortcut \"{}\"", text));
    // Modifiers are tried before keys; a repeated modifier ORs the same bit again and is accepted.
    if (auto m = modifier_from_name(part)) {
      s.modifiers |= *m;
    } else if (auto k = key_from_name(part)) {
      // A second key fails, quoting the first key's text kept in key_part and the new part.
      if (s.key != Key::None)
        return qv::fail(fmt::format("shortcut \"{}\" has more than one key: \"{}\" and \"{}\"", text, key_part, part));
      s.key = *k;
      key_part = part;
    } else {
      return qv::fail(fmt::format("unknown key \"{}\" in shortcut \"{}\"", part, text));
    }
    if (plus == std::string_view::npos) break;
    start = plus + 1;
  }
  // Text of modifiers only, such as "Ctrl+Shift", fails here.
  if (s.key == Key::None) return qv::fail(fmt::format("shortcut \"{}\" has no key", text));
  return s;
}

// Output order is fixed whatever the input order: modifiers shift|control with Key::M give
// "Ctrl+Shift+M". Bits outside the four modifiers are not written.
std::string format(const Shortcut& s) {
  std::string out;
  if (s.modifiers & modifier::control) out += "Ctrl+";
  if (s.modifiers & modifier::alt) out += "Alt+";
  if (s.modifiers & modifier::shift) out += "Shift+";
  if (s.modifiers & modifier::super) out += "Super+";
  // Key::None adds nothing, leaving a trailing '+' or an empty string.
  out += key_name(s.key);
  return out;
}

}  // namespace platform::hotkey
