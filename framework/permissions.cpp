/*
 * Decides page access to commands: glob_match compares shell-style patterns with labels, and
 * Authority::check walks a command's grants, admitting on the first matching pattern and otherwise
 * returning the refusal text.
 */
#include "framework/permissions.hpp"

#include <fmt/format.h>

namespace fw {

// Greedy with one backtrack point: on a mismatch the last '*' swallows one more text character and
// matching resumes after it; for "a*c" on "abc", 'c' fails on 'b', then the star takes 'b'.
bool glob_match(std::string_view p, std::string_view t) {
  size_t pi = 0, ti = 0, star_p = std::string_view::npos, star_t = 0;
  while (ti < t.size()) {
    if (pi < p.size() && p[pi] == '*') {
      star_p = pi++;
      star_t = ti;
      continue;
    }
    if (pi < p.size()) {
      bool ok = false;
      size_t next = pi + 1;
      if (p[pi] == '?') {
        ok = true;
      } else if (p[pi] == '[') {
        // Without a closing ']' the '[' is compared as a plain character.
        size_t close = p.find(']', pi + 1);
        if (close != std::string_view::npos) {
          bool negate = pi + 1 < close && (p[pi + 1] == '!' || p[pi + 1] == '^');
          bool in = false;
          for (size_t k = pi + 1 + (negate ? 1 : 0); k < close; ++k) {
            // "x-y" is a range only inside the set, so in "[a-]" both 'a' and '-' are literal.
            if (k + 2 < close && p[k + 1] == '-') {
              if (t[ti] >= p[k] && t[ti] <= p[k + 2]) in = true;
              k += 2;
            } else if (p[k] == t[ti]) {
              in = true;
            }
          }
          ok = in != negate;
          next = close + 1;
        } else {
          ok = p[pi] == t[ti];
        }
      } else {
        ok = p[pi] == t[ti];
      }
      if (ok) {
        pi = next;
        ++ti;
        continue;
      }
    }
    if (star_p == std::string_view::npos) return false;
    pi = star_p + 1;
    ti = ++star_t;
  }
  while (pi < p.size() && p[pi] == '*') ++pi;
  return pi == p.size();
}

std::expected<void, std::string> Authority::check(std::string_view command, std::string_view window,
                                                  std::string_view webview, Origin origin) const {
  auto it = table_.find(std::string(command));
  if (it != table_.end()) {
    for (const GrantEntry& g : it->second) {
      // Any one grant suffices; webview patterns are tried before window patterns, and an unknown
      // command is refused.
      if (g.local_only && origin != Origin::Local) continue;
      for (const auto& pat : g.webviews)
        if (glob_match(pat, webview)) return {};
      for (const auto& pat : g.windows)
        if (glob_match(pat, window)) return {};
    }
  }
  return std::unexpected(fmt::format("{} not allowed on window \"{}\", webview \"{}\"{}", command, window, webview,
                                     origin == Origin::Local ? "" : " from a remote origin"));
}

}  // namespace fw
