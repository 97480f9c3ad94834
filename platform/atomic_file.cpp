/*
 * Writes a file whole: create a uniquely named hidden temporary beside it, set its mode, write
 * every byte, flush to disk, close and rename over the target; a failing step removes the
 * temporary and returns that step's errno.
 */
#include "platform/atomic_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>

namespace platform {

int write_file_atomically(const std::filesystem::path& path, std::string_view text, mode_t mode) {
  // For "/a/cfg.json" the template is "/a/.cfg.json.XXXXXX"; the same folder keeps the rename on
  // one file system.
  std::string tmp = (path.parent_path() / ("." + path.filename().string() + ".XXXXXX")).string();
  int fd = ::mkostemp(tmp.data(), O_CLOEXEC);
  if (fd < 0) return errno;
  bool ok = ::fchmod(fd, mode) == 0;
  while (ok && !text.empty()) {
    ssize_t n = ::write(fd, text.data(), text.size());
    if (n < 0 && errno == EINTR) continue;
    // A write of zero bytes counts as a failure, so the loop cannot spin.
    ok = n > 0;
    if (ok) text.remove_prefix(std::size_t(n));
  }
  ok = ok && ::fsync(fd) == 0;
  // errno can be 0 after such a zero-byte write, so EIO is reported instead.
  int err = ok ? 0 : (errno ? errno : EIO);
  // A close failure replaces the result only when every earlier step succeeded.
  if (::close(fd) != 0 && ok) {
    ok = false;
    err = errno;
  }
  if (ok && ::rename(tmp.c_str(), path.c_str()) != 0) {
    ok = false;
    err = errno;
  }
  if (!ok) ::unlink(tmp.c_str());
  return ok ? 0 : err;
}

}  // namespace platform
