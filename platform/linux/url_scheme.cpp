// The scheme handler on a freedesktop desktop: a desktop entry in the
// user's applications folder ($XDG_DATA_HOME/applications, else
// ~/.local/share/applications) that claims x-scheme-handler/<scheme>, made
// the default for it with xdg-mime. Each step runs only when what is there
// differs, so a start with everything in place writes nothing and runs
// nothing.
#include "platform/url_scheme.hpp"
#include "platform/atomic_file.hpp"

#include "platform/dirs.hpp"
#include "platform/process.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>

namespace platform::url_scheme {

namespace fs = std::filesystem;

namespace {

// A folder of the user's own: it exists (made if missing) and belongs to
// this user, so the entry never lands in a shared or system folder.
qv::Result<void> own_folder(const fs::path& dir) {
  std::error_code ec;
  fs::create_directories(dir, ec);
  struct stat st{};
  if (::stat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode))
    return qv::fail("The applications folder " + dir.string() + " cannot be made");
  if (st.st_uid != ::geteuid()) return qv::fail("The applications folder " + dir.string() + " is not the user's own");
  return {};
}

std::optional<std::string> read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

qv::Result<void> write_file(const fs::path& path, const std::string& text) {
  if (int err = write_file_atomically(path, text, 0644); err != 0)
    return qv::fail("Could not write " + path.string() + ": " + std::strerror(err));
  return {};
}

qv::Result<void> xdg_mime(const std::vector<std::string>& args) {
  auto out = process::run("xdg-mime", args);
  if (!out) return qv::fail("xdg-mime could not be run: " + out.error().message);
  if (!out->success()) return qv::fail("xdg-mime " + args.front() + " failed");
  return {};
}

// The first desktop file a mimeapps.list names as the default for `mime`;
// nullopt when the file or the key is missing.
std::optional<std::string> default_in(const fs::path& list, const std::string& mime) {
  auto text = read_file(list);
  if (!text) return std::nullopt;
  std::istringstream in(*text);
  bool defaults = false;
  for (std::string line; std::getline(in, line);) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.starts_with("[")) {
      defaults = line == "[Default Applications]";
      continue;
    }
    if (!defaults || !line.starts_with(mime)) continue;
    std::string_view rest = std::string_view(line).substr(mime.size());
    while (rest.starts_with(" ")) rest.remove_prefix(1);
    if (!rest.starts_with("=")) continue;
    rest.remove_prefix(1);
    while (rest.starts_with(" ")) rest.remove_prefix(1);
    return std::string(rest.substr(0, rest.find(';')));
  }
  return std::nullopt;
}

// Whether the user's own mimeapps lists already make `file` the default
// for `mime`, read the way the lookup reads them: a list for the current
// desktop first, then the user's general one. Every start but the first
// ends here, without running xdg-mime (a shell script that starts dozens of
// processes while the windows are loading).
bool already_default(const std::string& file, const std::string& mime) {
  fs::path config;
  if (const char* x = std::getenv("XDG_CONFIG_HOME"); x && *x == '/')
    config = x;
  else if (const char* home = std::getenv("HOME"); home && *home)
    config = fs::path(home) / ".config";
  else
    return false;
  std::vector<fs::path> lists;
  if (const char* desktops = std::getenv("XDG_CURRENT_DESKTOP"); desktops && *desktops) {
    std::istringstream in(desktops);
    for (std::string d; std::getline(in, d, ':');) {
      if (d.empty()) continue;
      for (auto& c : d) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      lists.push_back(config / (d + "-mimeapps.list"));
    }
  }
  lists.push_back(config / "mimeapps.list");
  for (const auto& list : lists)
    if (auto named = default_in(list, mime)) return *named == file;
  return false;
}

// `link` made a symbolic link to `target` (replaced atomically when it
// names something else), in a folder of the user's own.
qv::Result<void> point_link(const fs::path& link, const fs::path& target) {
  const fs::path dir = link.parent_path();
  std::error_code ec;
  fs::create_directories(dir.parent_path(), ec);
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST)
    return qv::fail("The folder " + dir.string() + " cannot be made: " + std::strerror(errno));
  if (auto own = own_folder(dir); !own) return std::unexpected(std::move(own.error()));
  if (fs::read_symlink(link, ec) == target && !ec) return {};
  const fs::path fresh = dir / ("." + link.filename().string() + "." + std::to_string(::getpid()));
  ::unlink(fresh.c_str());
  if (::symlink(target.c_str(), fresh.c_str()) != 0 || ::rename(fresh.c_str(), link.c_str()) != 0) {
    const int err = errno;
    ::unlink(fresh.c_str());
    return qv::fail("Could not make the link " + link.string() + ": " + std::strerror(err));
  }
  return {};
}

}  // namespace

qv::Result<void> register_handler(std::string_view scheme, std::string_view app_name, const fs::path& executable,
                                  const fs::path& link_dir) {
  fs::path exe = executable;
  if (exe.empty()) {
    std::error_code ec;
    exe = fs::read_symlink("/proc/self/exe", ec);
    if (ec) return qv::fail("The running executable cannot be found");
  }
  auto entry = desktop_entry(scheme, app_name, exe);
  if (!entry) return std::unexpected(std::move(entry.error()));
  // xdg-open 1.1 cannot run a quoted program: name it through a link
  // whose path needs no quotes.
  if (!runs_bare(exe.string()) && !link_dir.empty()) {
    const fs::path link = link_dir / (std::string(scheme) + "-url-handler");
    if (runs_bare(link.string())) {
      if (auto made = point_link(link, exe); !made) return std::unexpected(std::move(made.error()));
      entry = desktop_entry(scheme, app_name, link);
    }
  }
  if (!entry) return std::unexpected(std::move(entry.error()));
  auto data = dirs::user_data_dir();
  if (!data) return qv::fail("No home folder to register the link handler in");
  const fs::path dir = *data / "applications";
  if (auto own = own_folder(dir); !own) return std::unexpected(std::move(own.error()));
  const std::string file = entry_file_name(scheme);
  const fs::path path = dir / file;
  if (read_file(path) != *entry) {
    if (auto written = write_file(path, *entry); !written) return std::unexpected(std::move(written.error()));
  }
  const std::string mime = "x-scheme-handler/" + std::string(scheme);
  if (already_default(file, mime)) return {};
  if (auto set = xdg_mime({"default", file, mime}); !set)
    return qv::fail(std::move(set.error()), "Could not make " + file + " the handler of " + mime);
  return {};
}

}  // namespace platform::url_scheme
