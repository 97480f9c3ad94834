#pragma once
// Shared by the harnesses: the input as text, cut into pieces, and a check
// that stops the run when a property does not hold.

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

namespace qv::fuzz {

inline std::string_view text(const uint8_t* data, size_t size) {
  return {reinterpret_cast<const char*>(data), size};
}

// The input split at every NUL byte into at most `n` pieces (the last one
// keeps the rest); missing pieces are empty.
inline std::vector<std::string_view> pieces(std::string_view input, size_t n) {
  std::vector<std::string_view> out;
  while (out.size() + 1 < n) {
    size_t cut = input.find('\0');
    if (cut == std::string_view::npos) break;
    out.push_back(input.substr(0, cut));
    input.remove_prefix(cut + 1);
  }
  out.push_back(input);
  out.resize(n);
  return out;
}

// A broken property is a finding: print it and abort, so libFuzzer keeps
// the input.
inline void require(bool ok, const char* what) {
  if (ok) return;
  std::fprintf(stderr, "property broken: %s\n", what);
  std::abort();
}

}  // namespace qv::fuzz
