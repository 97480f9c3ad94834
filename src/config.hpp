#pragma once
// The user's settings: the `Settings` record, its defaults, the application
// folder and the file "config.json" in it. Nothing is cached: every reader
// calls load_settings when it needs a value. Loading never fails.

#include "base/error.hpp"

#include <nlohmann/json.hpp>

#include <cstddef>
#include <expected>
#include <filesystem>
#include <functional>
#include <span>
#include <string>
#include <string_view>

namespace config {

// The application identifier: the name of the application folder, and the
// Keychain service of the sign-in token.
inline constexpr std::string_view kAppIdentifier = "com.quorvelin.desktop";
inline constexpr std::string_view kConfigFileName = "config.json";

enum class RecordingMode { Toggle, PushToTalk };

std::string default_app_mode();    // "stt"
std::string default_tts_voice();   // "Samantha"
std::string default_float_edge();  // "right"

// Field order is the key order of every written form and the value order of
// the array form that is read.
struct Settings {
  RecordingMode recording_mode = RecordingMode::Toggle;
  std::string language = "en";
  bool launch_at_login = false;
  bool show_widget = true;
  std::string api_url;  // the build's product service URL
  std::string hotkey = "CmdOrCtrl+M";
  std::string float_edge = default_float_edge();
  double float_position = 0.5;
  bool auto_follow_monitor = true;
  bool auto_paste = true;
  std::string app_mode = default_app_mode();
  bool tts_enabled = true;
  std::string tts_voice = default_tts_voice();
  std::string openclaw_url;
  std::string openclaw_token;
  std::string openclaw_agent_id;

  Settings();  // the default record
  bool operator==(const Settings&) const = default;
};

// "toggle" / "push_to_talk"
std::string_view recording_mode_name(RecordingMode mode);

// The application folder: the user's application-data folder joined with
// kAppIdentifier; "Could not determine config directory" without a home
// folder. Creates nothing.
qv::Result<std::filesystem::path> config_dir();

// Creates the application folder when missing (owner-only, since it holds
// config.json with `openclaw_token`; missing parents get the usual mode);
// an existing one of ours that others may enter is made owner-only.
// Returns its path, or "Failed to create config directory at {}", or
// "Config directory at {} belongs to another user" (nothing is written
// into such a folder, and load_settings does not read from it).
qv::Result<std::filesystem::path> ensure_config_dir();

// At start: makes an existing application folder of ours owner-only; the
// error of ensure_config_dir for another user's. Creates nothing.
qv::Result<void> secure_config_dir();

// Never fails: any problem (no folder, a folder of another user, no file,
// unreadable, not UTF-8, not a valid settings document) yields the default
// record. Never writes.
Settings load_settings();

// Writes the whole record to config.json atomically (temporary file in the
// folder, then rename), owner-only; when config.json is a symbolic link, to
// the file it names, in that file's folder. Refuses (as a serialisation
// failure) a record whose file a load would not read back. Errors: "Could not determine config
// directory", "Failed to create config directory at {}", "Failed to
// serialize settings", "Failed to write config file at {}".
qv::Result<void> save_settings(const Settings& settings);

// The strict reader, for the file's text and for a settings object given
// by the web user interface. On refusal: the reason, naming the key.
std::expected<Settings, std::string> parse_settings(std::string_view text);
// The same rules over a value already parsed. A parser that keeps the last
// of two equal keys cannot show a duplicate here: the caller's parser must
// refuse duplicate keys (parse_strict_json does).
std::expected<Settings, std::string> settings_from_json(const nlohmann::json& value);

// The sixteen keys in table order, value forms as in the file.
nlohmann::ordered_json settings_to_json(const Settings& settings);
// The file's exact text: two-space indent, no line break at the end.
// Errors on a value JSON cannot carry (a non-finite number, a string that
// is not UTF-8).
std::expected<std::string, std::string> render_settings_file(const Settings& settings);

// Command bodies (the command table reads and writes the JSON).
std::expected<Settings, std::string> get_settings_cmd();
std::expected<void, std::string> save_settings_cmd(const Settings& settings);

// Strict JSON for records read from outside: one value, optional JSON
// whitespace around it, no byte-order mark, no comments, and no key given
// twice in any object that is kept. `keep(path, key)` decides, for a key of
// an object reached through the object keys `path`, whether its value is
// kept; a value that is not kept is skipped whole, unchecked. Null keeps
// everything. Kept values nest at most 128 containers deep ("nesting too
// deep"); skipped ones may nest deeper, at the same cost per byte.
using KeepKey = std::function<bool(std::span<const std::string> path, std::string_view key)>;
std::expected<nlohmann::json, std::string> parse_strict_json(std::string_view text, const KeepKey& keep = {});

// true when `bytes` is well-formed UTF-8 (no overlongs, no surrogates).
bool is_valid_utf8(std::string_view bytes);

}  // namespace config
