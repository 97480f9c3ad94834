#include "src/tools.hpp"

#include "base/base64.hpp"
#include "base/text.hpp"
#include "platform/system_command.hpp"
#include "src/clipboard.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <fmt/format.h>
#include <system_error>
#include <vector>

namespace tools {

namespace process = platform::process;
namespace system_command = platform::system_command;

namespace {

std::string errno_text(int error_number) { return std::system_category().message(error_number); }

// The system's reason a tool could not be started.
std::string spawn_error_text(const process::SpawnError& e) {
  return e.error_number != 0 ? errno_text(e.error_number) : e.message;
}

// The whole file, or the errno of the failed step.
std::expected<std::string, int> read_whole_file(const std::filesystem::path& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return std::unexpected(errno);
  std::string bytes;
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      int e = errno;
      ::close(fd);
      return std::unexpected(e);
    }
    if (n == 0) break;
    bytes.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return bytes;
}

// The process's temporary folder ($TMPDIR, else /tmp).
std::filesystem::path temporary_folder() {
  std::error_code ec;
  std::filesystem::path dir = std::filesystem::temp_directory_path(ec);
  return ec ? std::filesystem::path("/tmp") : dir;
}

// A folder of this capture's own in the temporary folder (mode 0700, a
// fresh name), removed with what is in it when the capture is over: no name
// that another user can make in a shared temporary folder stands in the
// capture's way or receives it.
class CaptureFolder {
 public:
  CaptureFolder() {
    std::string name = (temporary_folder() / "quorvelin-screenshot-XXXXXX").string();
    if (::mkdtemp(name.data()))
      path_ = name;
    else
      error_ = errno;
  }
  ~CaptureFolder() {
    if (path_.empty()) return;
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  CaptureFolder(const CaptureFolder&) = delete;
  CaptureFolder& operator=(const CaptureFolder&) = delete;
  const std::filesystem::path& path() const { return path_; }
  int error() const { return error_; }

 private:
  std::filesystem::path path_;
  int error_ = 0;
};

}  // namespace

std::expected<std::string, std::string> get_active_app() {
  auto fail = [](std::string inner) { return std::unexpected(fmt::format("Failed to get active app: {}", inner)); };
  auto out = system_command::run("osascript", {"-e", std::string(kFrontmostAppScript)});
  if (!out) return fail(fmt::format("osascript failed: {}", spawn_error_text(out.error())));
  if (!out->success()) {
    const std::string err = qv::utf8_lossy(out->stderr_bytes);
    return fail(fmt::format("osascript error: {}", clipboard::trim_white_space(err)));
  }
  const std::string name = qv::utf8_lossy(out->stdout_bytes);
  return std::string(clipboard::trim_white_space(name));
}

std::expected<std::string, std::string> take_screenshot_cmd() {
  auto fail = [](std::string inner) { return std::unexpected(fmt::format("Screenshot failed: {}", inner)); };
  CaptureFolder folder;
  if (folder.path().empty()) return fail(fmt::format("Failed to create screenshot folder: {}", errno_text(folder.error())));
  const std::filesystem::path path = folder.path() / kScreenshotFileName;
  auto out = system_command::run("screencapture", {"-x", "-t", "png", path.string()});
  if (!out) return fail(fmt::format("screencapture failed: {}", spawn_error_text(out.error())));
  if (!out->success()) return fail(fmt::format("screencapture error: {}", qv::utf8_lossy(out->stderr_bytes)));
  auto bytes = read_whole_file(path);
  if (!bytes) return fail(fmt::format("Failed to read screenshot: {}", errno_text(bytes.error())));
  return qv::base64_encode(*bytes);
}

}  // namespace tools
