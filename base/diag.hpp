#pragma once
// Diagnostics: single lines on standard error, written whole so that lines
// from several threads never interleave. No levels, no log file. Never pass a
// token or another secret here.

#include <fmt/format.h>

#include <string_view>

namespace qv {

// any thread
void diag_line(std::string_view line);

// any thread
template <class... Args>
void eprintln(fmt::format_string<Args...> format, Args&&... args) {
  diag_line(fmt::format(format, std::forward<Args>(args)...));
}

}  // namespace qv
