// Tests put an executable named "open" first on PATH and read its
// arguments. The desktop's own opener (a program under /usr or /bin, where
// Debian's "open" leads to xdg-open and a browser) is never started from a
// test: without a test's opener the call fails as a missing program does.

#include "platform/process.hpp"

#include <unistd.h>

#include <cstdlib>
#include <string>

namespace platform::process {

namespace {

std::string first_on_path(std::string_view name) {
  const char* path = std::getenv("PATH");
  std::string_view rest = path ? path : "";
  while (!rest.empty()) {
    auto colon = rest.find(':');
    std::string dir(rest.substr(0, colon));
    rest = colon == std::string_view::npos ? std::string_view() : rest.substr(colon + 1);
    if (dir.empty()) continue;
    std::string candidate = dir + "/" + std::string(name);
    if (::access(candidate.c_str(), X_OK) == 0) return candidate;
  }
  return {};
}

}  // namespace

std::expected<pid_t, SpawnError> open_url(std::string_view url) {
  std::string program = first_on_path("open");
  if (program.empty() || program.starts_with("/usr/") || program.starts_with("/bin/"))
    return std::unexpected(SpawnError{SpawnErrorKind::NotFound, ENOENT, "no test opener named open on PATH"});
  return spawn_detached(program, {std::string(url)});
}

}  // namespace platform::process
