#include "base/diag.hpp"

#include <unistd.h>

#include <cerrno>
#include <string>

namespace qv {

void diag_line(std::string_view line) {
  std::string buf;
  buf.reserve(line.size() + 1);
  // A line is one line: embedded breaks would let a message forge others.
  for (char c : line) buf.push_back(c == '\n' || c == '\r' ? ' ' : c);
  buf.push_back('\n');
  const char* p = buf.data();
  size_t left = buf.size();
  while (left > 0) {
    ssize_t n = ::write(STDERR_FILENO, p, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      return;
    }
    p += n;
    left -= static_cast<size_t>(n);
  }
}

}  // namespace qv
