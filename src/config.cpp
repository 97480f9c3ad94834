#include "src/config.hpp"

#include "base/json_number.hpp"
#include "base/strict_json.hpp"

#include "platform/dirs.hpp"
#include "src/product.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <optional>
#include <utility>
#include <vector>

#include <fmt/format.h>

namespace config {

namespace fs = std::filesystem;
using nlohmann::json;

std::string default_app_mode() { return "stt"; }
std::string default_tts_voice() { return "Samantha"; }
std::string default_float_edge() { return "right"; }

// The build setting is trimmed so the default never ends in "/".
Settings::Settings() : api_url(product::api_base(product::kDefaultApiUrl)) {}

std::string_view recording_mode_name(RecordingMode mode) {
  return mode == RecordingMode::PushToTalk ? "push_to_talk" : "toggle";
}

// ---------------------------------------------------------------------------
// UTF-8

bool is_valid_utf8(std::string_view bytes) {
  const auto* p = reinterpret_cast<const unsigned char*>(bytes.data());
  const auto* end = p + bytes.size();
  while (p < end) {
    unsigned char c = *p;
    if (c < 0x80) {
      ++p;
      continue;
    }
    size_t need;
    uint32_t lo = 0x80, hi = 0xBF;  // allowed range of the second byte
    if (c >= 0xC2 && c <= 0xDF) {
      need = 1;
    } else if (c >= 0xE0 && c <= 0xEF) {
      need = 2;
      if (c == 0xE0) lo = 0xA0;  // overlong
      if (c == 0xED) hi = 0x9F;  // surrogates
    } else if (c >= 0xF0 && c <= 0xF4) {
      need = 3;
      if (c == 0xF0) lo = 0x90;  // overlong
      if (c == 0xF4) hi = 0x8F;  // beyond U+10FFFF
    } else {
      return false;
    }
    if (static_cast<size_t>(end - p) <= need) return false;
    if (p[1] < lo || p[1] > hi) return false;
    for (size_t i = 2; i <= need; ++i)
      if ((p[i] & 0xC0) != 0x80) return false;
    p += need + 1;
  }
  return true;
}

// ---------------------------------------------------------------------------
// Strict JSON: a SAX handler that builds the kept part of the document and
// refuses a key given twice. nlohmann's own DOM parser keeps the last of two
// equal keys, which would let a duplicate slip through.

namespace {

// Deeper than any record read here; as deep as a page message may nest.
constexpr std::size_t kMaxStrictDepth = 128;

class StrictBuilder {
 public:
  using number_integer_t = json::number_integer_t;
  using number_unsigned_t = json::number_unsigned_t;
  using number_float_t = json::number_float_t;
  using string_t = json::string_t;
  using binary_t = json::binary_t;

  explicit StrictBuilder(const KeepKey& keep) : keep_(keep) {}

  bool null() { return put(json(nullptr)); }
  bool boolean(bool v) { return put(json(v)); }
  bool number_integer(number_integer_t v) { return put(json(v)); }
  bool number_unsigned(number_unsigned_t v) { return put(json(v)); }
  bool number_float(number_float_t v, const string_t&) {
    if (!skipping_ && !std::isfinite(v)) return refuse("number out of range");
    return put(json(v));
  }
  bool string(string_t& v) { return put(json(std::move(v))); }
  bool binary(binary_t&) { return refuse("unexpected binary value"); }

  bool start_object(std::size_t) { return open(json::object()); }
  bool end_object() { return close(); }
  bool start_array(std::size_t) { return open(json::array()); }
  bool end_array() { return close(); }

  bool key(string_t& k) {
    if (skipping_) return true;
    Frame& top = frames_.back();
    if (keep_) {
      if (!keep_(path_, k)) {
        skipping_ = true;
        skip_depth_ = 0;
        return true;
      }
    }
    if (top.node->contains(k)) return refuse(fmt::format("duplicate key `{}`", k));
    pending_key_ = std::move(k);
    pending_ = &(*top.node)[pending_key_];
    return true;
  }

  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& ex) {
    // Drop the library's "[json.exception.parse_error.101] " tag.
    std::string_view what = ex.what();
    if (auto pos = what.find("] "); what.starts_with("[json.exception") && pos != std::string_view::npos)
      what.remove_prefix(pos + 2);
    error_ = std::string(what);
    return false;
  }

  json& root() { return root_; }
  const std::string& error() const { return error_; }

 private:
  struct Frame {
    json* node;
  };

  bool refuse(std::string why) {
    error_ = std::move(why);
    return false;
  }

  // A scalar, or a container's opening. Returns where it was placed.
  json* place(json v) {
    if (frames_.empty()) {
      root_ = std::move(v);
      return &root_;
    }
    Frame& top = frames_.back();
    if (top.node->is_array()) {
      top.node->push_back(std::move(v));
      return &top.node->back();
    }
    *pending_ = std::move(v);
    return pending_;
  }

  bool put(json v) {
    if (skipping_) {
      if (skip_depth_ == 0) skipping_ = false;  // a skipped scalar ends here
      return true;
    }
    place(std::move(v));
    return true;
  }

  bool open(json container) {
    if (skipping_) {
      ++skip_depth_;
      return true;
    }
    if (frames_.size() >= kMaxStrictDepth) return refuse("nesting too deep");
    // The key path grows and shrinks with the open containers, so each key
    // costs the same however deep it sits. A container inside an array is
    // reached through "".
    if (!frames_.empty()) path_.push_back(frames_.back().node->is_object() ? pending_key_ : std::string());
    json* where = place(std::move(container));
    frames_.push_back({where});
    return true;
  }

  bool close() {
    if (skipping_) {
      if (--skip_depth_ == 0) skipping_ = false;
      return true;
    }
    frames_.pop_back();
    if (!frames_.empty()) path_.pop_back();
    return true;
  }

  const KeepKey& keep_;
  json root_;
  std::vector<Frame> frames_;
  std::vector<std::string> path_;
  std::string pending_key_;
  json* pending_ = nullptr;
  bool skipping_ = false;
  int skip_depth_ = 0;  // open containers inside the value being skipped
  std::string error_;
};

}  // namespace

std::expected<json, std::string> parse_strict_json(std::string_view text, const KeepKey& keep) {
  StrictBuilder builder(keep);
  if (auto refused = qv::strict_json_sax(text, builder)) return std::unexpected(std::move(*refused));
  return std::move(builder.root());
}

// ---------------------------------------------------------------------------
// Settings reader

namespace {

enum class Kind { Mode, Str, Bool, Num };

struct Field {
  std::string_view key;
  Kind kind;
};

constexpr std::array<Field, 16> kFields{{
    {"recording_mode", Kind::Mode},
    {"language", Kind::Str},
    {"launch_at_login", Kind::Bool},
    {"show_widget", Kind::Bool},
    {"api_url", Kind::Str},
    {"hotkey", Kind::Str},
    {"float_edge", Kind::Str},
    {"float_position", Kind::Num},
    {"auto_follow_monitor", Kind::Bool},
    {"auto_paste", Kind::Bool},
    {"app_mode", Kind::Str},
    {"tts_enabled", Kind::Bool},
    {"tts_voice", Kind::Str},
    {"openclaw_url", Kind::Str},
    {"openclaw_token", Kind::Str},
    {"openclaw_agent_id", Kind::Str},
}};
constexpr size_t kRequired = 6;

std::string_view kind_of(const json& v) {
  switch (v.type()) {
    case json::value_t::null: return "null";
    case json::value_t::boolean: return "a boolean";
    case json::value_t::string: return "a string";
    case json::value_t::object: return "an object";
    case json::value_t::array: return "an array";
    case json::value_t::number_float: return "a floating-point number";
    case json::value_t::number_integer:
    case json::value_t::number_unsigned: return "an integer";
    default: return "an unsupported value";
  }
}

std::string type_error(std::string_view key, std::string_view expected, const json& found) {
  return fmt::format("invalid type for `{}`: expected {}, found {}", key, expected, kind_of(found));
}

std::optional<RecordingMode> mode_named(std::string_view name) {
  if (name == "toggle") return RecordingMode::Toggle;
  if (name == "push_to_talk") return RecordingMode::PushToTalk;
  return std::nullopt;
}

std::string unknown_mode(std::string_view name) {
  return fmt::format("unknown variant `{}` for `recording_mode`, expected `toggle` or `push_to_talk`", name);
}

std::expected<RecordingMode, std::string> read_mode(const json& v) {
  if (v.is_string()) {
    const auto& name = v.get_ref<const std::string&>();
    if (auto m = mode_named(name)) return *m;
    return std::unexpected(unknown_mode(name));
  }
  if (v.is_object()) {
    // The enumeration's other written form: {"push_to_talk": null}.
    if (v.size() != 1)
      return std::unexpected(fmt::format("invalid value for `recording_mode`: expected an object of one entry, "
                                         "found {} entries",
                                         v.size()));
    // Not a structured binding over items(): its element is a temporary.
    const auto entry = v.begin();
    const std::string& name = entry.key();
    const json& unit = entry.value();
    auto m = mode_named(name);
    if (!m) return std::unexpected(unknown_mode(name));
    if (!unit.is_null())
      return std::unexpected(fmt::format("invalid type for `recording_mode`: expected null as the value of `{}`, found {}",
                                         name, kind_of(unit)));
    return *m;
  }
  return std::unexpected(type_error("recording_mode", "a string or an object", v));
}

std::optional<std::string> assign(Settings& s, size_t index, const json& v) {
  const Field& f = kFields[index];
  switch (f.kind) {
    case Kind::Mode: {
      auto m = read_mode(v);
      if (!m) return m.error();
      s.recording_mode = *m;
      return std::nullopt;
    }
    case Kind::Str: {
      if (!v.is_string()) return type_error(f.key, "a string", v);
      std::string value = v.get<std::string>();
      switch (index) {
        case 1: s.language = std::move(value); break;
        case 4: s.api_url = std::move(value); break;
        case 5: s.hotkey = std::move(value); break;
        case 6: s.float_edge = std::move(value); break;
        case 10: s.app_mode = std::move(value); break;
        case 12: s.tts_voice = std::move(value); break;
        case 13: s.openclaw_url = std::move(value); break;
        case 14: s.openclaw_token = std::move(value); break;
        case 15: s.openclaw_agent_id = std::move(value); break;
      }
      return std::nullopt;
    }
    case Kind::Bool: {
      if (!v.is_boolean()) return type_error(f.key, "a boolean", v);
      bool value = v.get<bool>();
      switch (index) {
        case 2: s.launch_at_login = value; break;
        case 3: s.show_widget = value; break;
        case 8: s.auto_follow_monitor = value; break;
        case 9: s.auto_paste = value; break;
        case 11: s.tts_enabled = value; break;
      }
      return std::nullopt;
    }
    case Kind::Num: {
      if (!v.is_number()) return type_error(f.key, "a number", v);
      double value = v.get<double>();
      if (!std::isfinite(value)) return fmt::format("invalid value for `{}`: number out of range", f.key);
      s.float_position = value;
      return std::nullopt;
    }
  }
  return std::nullopt;
}

bool is_table_key(std::string_view key) {
  for (const Field& f : kFields)
    if (f.key == key) return true;
  return false;
}

}  // namespace

std::expected<Settings, std::string> settings_from_json(const json& value) {
  Settings s;
  if (value.is_object()) {
    for (size_t i = 0; i < kFields.size(); ++i) {
      auto it = value.find(std::string(kFields[i].key));
      if (it == value.end()) {
        if (i < kRequired) return std::unexpected(fmt::format("missing field `{}`", kFields[i].key));
        continue;
      }
      if (auto err = assign(s, i, *it)) return std::unexpected(std::move(*err));
    }
    return s;
  }
  if (value.is_array()) {
    if (value.size() > kFields.size())
      return std::unexpected(
          fmt::format("invalid length {}, expected an array of at most {} elements", value.size(), kFields.size()));
    if (value.size() < kRequired)
      return std::unexpected(
          fmt::format("invalid length {}, expected an array of at least {} elements", value.size(), kRequired));
    for (size_t i = 0; i < value.size(); ++i)
      if (auto err = assign(s, i, value[i])) return std::unexpected(std::move(*err));
    return s;
  }
  return std::unexpected(fmt::format("invalid type: {}, expected a settings object or array", kind_of(value)));
}

std::expected<Settings, std::string> parse_settings(std::string_view text) {
  // Unknown keys are skipped with their values, unread; inside the kept
  // values (the recording_mode object form) everything is kept.
  static const KeepKey keep = [](std::span<const std::string> path, std::string_view key) {
    return !path.empty() || is_table_key(key);
  };
  auto doc = parse_strict_json(text, keep);
  if (!doc) return std::unexpected(std::move(doc.error()));
  return settings_from_json(*doc);
}

// ---------------------------------------------------------------------------
// Writer

nlohmann::ordered_json settings_to_json(const Settings& s) {
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  j["recording_mode"] = recording_mode_name(s.recording_mode);
  j["language"] = s.language;
  j["launch_at_login"] = s.launch_at_login;
  j["show_widget"] = s.show_widget;
  j["api_url"] = s.api_url;
  j["hotkey"] = s.hotkey;
  j["float_edge"] = s.float_edge;
  j["float_position"] = s.float_position;
  j["auto_follow_monitor"] = s.auto_follow_monitor;
  j["auto_paste"] = s.auto_paste;
  j["app_mode"] = s.app_mode;
  j["tts_enabled"] = s.tts_enabled;
  j["tts_voice"] = s.tts_voice;
  j["openclaw_url"] = s.openclaw_url;
  j["openclaw_token"] = s.openclaw_token;
  j["openclaw_agent_id"] = s.openclaw_agent_id;
  return j;
}

std::expected<std::string, std::string> render_settings_file(const Settings& s) {
  // nlohmann would write a non-finite number as null, which no reader takes.
  if (!std::isfinite(s.float_position)) return std::unexpected("`float_position` is not a finite number");
  try {
    // Brace lines, two-space entries, no final newline; strings with the
    // standard escapes and non-ASCII kept. Numbers are laid out here rather
    // than by nlohmann, which pads exponents ("1e-07", "1e+300").
    const nlohmann::ordered_json j = settings_to_json(s);
    std::string text = "{\n";
    bool first = true;
    for (auto it = j.begin(); it != j.end(); ++it) {
      if (!first) text += ",\n";
      first = false;
      text += "  ";
      text += nlohmann::json(it.key()).dump();
      text += ": ";
      text += it->is_number_float() ? qv::json_number_text(it->get<double>()) : it->dump();
    }
    text += "\n}";
    return text;
  } catch (const std::exception& e) {
    return std::unexpected(std::string(e.what()));  // a string that is not UTF-8
  }
}

// ---------------------------------------------------------------------------
// Folder and file

namespace {

// Larger than any settings file a person would write; a bigger one is
// treated as unreadable rather than read into memory.
constexpr off_t kMaxConfigBytes = 16 << 20;

// The file a save replaces: config.json itself or, when that is a symbolic
// link (settings kept elsewhere), the file the links finally name, so the
// link stays and its target gets the new text.
qv::Result<fs::path> save_target(fs::path path) {
  for (int hops = 0; hops < 40; ++hops) {
    struct stat st{};
    if (::lstat(path.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) return path;
    std::error_code ec;
    fs::path next = fs::read_symlink(path, ec);
    if (ec) return qv::fail(ec.message());
    path = next.is_absolute() ? next : path.parent_path() / next;
  }
  return qv::fail(std::strerror(ELOOP));
}

}  // namespace

qv::Result<fs::path> config_dir() {
  auto base = platform::dirs::user_data_dir();
  if (!base) return qv::fail("Could not determine config directory");
  return *base / kAppIdentifier;
}

namespace {

// The folder's owner and mode, or nullopt when nothing is there (or it
// cannot be looked at).
std::optional<struct stat> folder_status(const fs::path& dir) {
  struct stat st{};
  if (::stat(dir.c_str(), &st) != 0) return std::nullopt;
  return st;
}

qv::Error another_users(const fs::path& dir) {
  return qv::Error(fmt::format("Config directory at {} belongs to another user", dir.string()));
}

// An existing folder of ours made owner-only: config.json holds the
// OpenClaw token and the service's address.
qv::Result<void> tighten(const fs::path& dir, const struct stat& st) {
  if (st.st_uid != ::geteuid()) return std::unexpected(another_users(dir));
  if ((st.st_mode & 077) != 0 && ::chmod(dir.c_str(), 0700) != 0)
    return qv::fail(qv::Error(std::strerror(errno)), fmt::format("Failed to create config directory at {}", dir.string()));
  return {};
}

}  // namespace

qv::Result<fs::path> ensure_config_dir() {
  auto dir = config_dir();
  if (!dir) return dir;
  auto refuse = [&](std::string why) {
    return qv::fail(qv::Error(std::move(why)), fmt::format("Failed to create config directory at {}", dir->string()));
  };
  if (auto st = folder_status(*dir)) {
    if (!S_ISDIR(st->st_mode)) return refuse("exists and is not a folder");
    if (auto ok = tighten(*dir, *st); !ok) return std::unexpected(std::move(ok.error()));
    return dir;
  }
  std::error_code ec;
  fs::create_directories(dir->parent_path(), ec);
  if (ec) return refuse(ec.message());
  // Owner-only: config.json holds the OpenClaw token.
  if (::mkdir(dir->c_str(), 0700) != 0) {
    int err = errno;
    if (err == EEXIST) {
      if (auto st = folder_status(*dir); st && S_ISDIR(st->st_mode)) {
        if (auto ok = tighten(*dir, *st); !ok) return std::unexpected(std::move(ok.error()));
        return dir;
      }
    }
    return refuse(std::strerror(err));
  }
  return dir;
}

qv::Result<void> secure_config_dir() {
  auto dir = config_dir();
  if (!dir) return {};
  auto st = folder_status(*dir);
  if (!st || !S_ISDIR(st->st_mode)) return {};
  return tighten(*dir, *st);
}

namespace {

// nullopt: nothing at the path. An Error: present but unreadable.
std::optional<qv::Result<std::string>> read_config_text(const fs::path& path) {
  auto unreadable = [&] {
    return std::optional<qv::Result<std::string>>(
        qv::fail(fmt::format("Failed to read config file at {}", path.string())));
  };
  // O_NONBLOCK: a FIFO at the path must not stall the pollers.
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
  if (fd < 0) {
    if (errno == ENOENT || errno == ENOTDIR) return std::nullopt;
    return unreadable();
  }
  struct stat st{};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_size > kMaxConfigBytes) {
    ::close(fd);
    return unreadable();
  }
  std::string text;
  text.resize(static_cast<size_t>(st.st_size) + 1);
  size_t used = 0;
  for (;;) {
    if (used == text.size()) {
      if (text.size() > static_cast<size_t>(kMaxConfigBytes)) {
        ::close(fd);
        return unreadable();
      }
      text.resize(text.size() * 2);
    }
    ssize_t n = ::read(fd, text.data() + used, text.size() - used);
    if (n < 0) {
      if (errno == EINTR) continue;
      ::close(fd);
      return unreadable();
    }
    if (n == 0) break;
    used += static_cast<size_t>(n);
  }
  ::close(fd);
  text.resize(used);
  if (!is_valid_utf8(text)) return unreadable();
  return std::optional<qv::Result<std::string>>(std::move(text));
}

bool write_all(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

}  // namespace

Settings load_settings() {
  auto dir = config_dir();
  if (!dir) return Settings{};
  // Another user's folder could point us at their service with our token.
  if (auto st = folder_status(*dir); st && st->st_uid != ::geteuid()) return Settings{};
  auto text = read_config_text(*dir / kConfigFileName);
  if (!text || !*text) return Settings{};
  auto parsed = parse_settings(**text);
  if (!parsed) return Settings{};
  return std::move(*parsed);
}

qv::Result<void> save_settings(const Settings& settings) {
  auto dir = ensure_config_dir();
  if (!dir) return std::unexpected(std::move(dir.error()));
  auto text = render_settings_file(settings);
  if (!text) return qv::fail(qv::Error(text.error()), "Failed to serialize settings");
  // A save that loading would refuse would turn into the defaults at the
  // next load, and the next save (the tray's) would write those over the
  // user's record: refuse it here instead.
  if (text->size() > static_cast<size_t>(kMaxConfigBytes))
    return qv::fail(qv::Error(fmt::format("the settings would take {} bytes; at most {} are read", text->size(),
                                          kMaxConfigBytes)),
                    "Failed to serialize settings");
  if (auto back = parse_settings(*text); !back || !(*back == settings))
    return qv::fail(qv::Error(back ? "the file would read back differently" : back.error()),
                    "Failed to serialize settings");

  const fs::path path = *dir / kConfigFileName;
  auto failed = [&](std::string why) {
    return qv::fail(qv::Error(std::move(why)), fmt::format("Failed to write config file at {}", path.string()));
  };
  auto target = save_target(path);
  if (!target) return failed(target.error().message());
  // Written beside the file and renamed over it, so a concurrent load sees
  // the old file or the new one, never a part. mkstemp creates it 0600.
  std::string tmp = (target->parent_path() / ".config.json.XXXXXX").string();
  int fd = ::mkostemp(tmp.data(), O_CLOEXEC);
  if (fd < 0) return failed(std::strerror(errno));
  bool ok = write_all(fd, *text) && ::fsync(fd) == 0;
  int err = errno;
  if (::close(fd) != 0 && ok) {
    ok = false;
    err = errno;
  }
  if (ok && ::rename(tmp.c_str(), target->c_str()) != 0) {
    ok = false;
    err = errno;
  }
  if (!ok) {
    ::unlink(tmp.c_str());
    return failed(std::strerror(err));
  }
  return {};
}

// ---------------------------------------------------------------------------
// Command bodies

std::expected<Settings, std::string> get_settings_cmd() { return load_settings(); }

std::expected<void, std::string> save_settings_cmd(const Settings& settings) {
  auto saved = save_settings(settings);
  if (!saved) return std::unexpected(saved.error().message());
  return {};
}

}  // namespace config
