// Launch at login as an XDG autostart entry.

#include "platform/auto_launch.hpp"
#include "platform/atomic_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <system_error>

namespace platform::auto_launch {

namespace fs = std::filesystem;

namespace {

qv::Result<fs::path> autostart_dir() {
  const char* xdg = std::getenv("XDG_CONFIG_HOME");
  if (xdg != nullptr && xdg[0] == '/') return fs::path(xdg) / "autostart";
  const char* home = std::getenv("HOME");
  if (home == nullptr || home[0] == '\0') return qv::fail("Could not determine the autostart directory");
  return fs::path(home) / ".config" / "autostart";
}

qv::Result<fs::path> entry_path(const AutoLaunch& l) {
  auto dir = autostart_dir();
  if (!dir) return std::unexpected(dir.error());
  return *dir / (l.app_name + ".desktop");
}

// A string value of a desktop entry: backslash, line breaks and tabs escaped.
std::string escape_value(std::string_view text) {
  std::string out;
  for (char c : text) {
    switch (c) {
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default: out += c;
    }
  }
  return out;
}

}  // namespace

// One argument of Exec: always double-quoted, with '"', '`', '$' and '\'
// escaped inside the quotes and '%' doubled (it starts a field code); the
// whole then escaped as a string value, which doubles the backslashes again.
static std::string exec_argument(std::string_view arg) {
  std::string quoted = "\"";
  for (char c : arg) {
    if (c == '"' || c == '`' || c == '$' || c == '\\') quoted += '\\';
    if (c == '%') quoted += '%';
    quoted += c;
  }
  quoted += '"';
  return escape_value(quoted);
}

qv::Result<AutoLaunch> build(std::string app_name, std::string app_path, Mode mode) {
  return checked_launcher(std::move(app_name), std::move(app_path), mode);
}

qv::Result<void> enable(const AutoLaunch& l) {
  auto path = entry_path(l);
  if (!path) return std::unexpected(path.error());
  std::error_code ec;
  fs::create_directories(path->parent_path(), ec);
  if (ec) return qv::fail(fmt::format("Failed to create {}: {}", path->parent_path().string(), ec.message()));
  std::string text = fmt::format(
      "[Desktop Entry]\nType=Application\nVersion=1.0\nName={}\nExec={}\nTerminal=false\n"
      "X-GNOME-Autostart-enabled=true\n",
      escape_value(l.app_name), exec_argument(l.app_path));

  // A reader (the session starting) sees the old entry or the new one, never half.
  if (int err = write_file_atomically(*path, text, 0644); err != 0)
    return qv::fail(fmt::format("Failed to write {}: {}", path->string(), std::strerror(err)));
  return {};
}

qv::Result<void> disable(const AutoLaunch& l) {
  auto path = entry_path(l);
  if (!path) return std::unexpected(path.error());
  if (::unlink(path->c_str()) != 0 && errno != ENOENT)
    return qv::fail(fmt::format("Failed to remove {}: {}", path->string(), std::strerror(errno)));
  return {};
}

qv::Result<bool> is_enabled(const AutoLaunch& l) {
  auto path = entry_path(l);
  if (!path) return std::unexpected(path.error());
  std::error_code ec;
  bool exists = fs::is_regular_file(*path, ec);
  if (ec && ec != std::errc::no_such_file_or_directory) return qv::fail(fmt::format("Failed to read {}", path->string()));
  return exists;
}

}  // namespace platform::auto_launch
