// The update manifest (unsigned, read before any signature check) and the
// minisign check of a download against a key.

#include "framework/updater.hpp"
#include "fuzz/fuzz_input.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view input = qv::fuzz::text(data, size);
  (void)fw::parse_manifest(input, "linux-x86_64");
  // data NUL signature NUL key NUL version NUL version
  auto p = qv::fuzz::pieces(input, 5);
  (void)fw::verify_minisign(p[0], p[1], p[2]);
  if (auto c = fw::compare_versions(p[3], p[4])) {
    auto reverse = fw::compare_versions(p[4], p[3]);
    qv::fuzz::require(reverse && *reverse == -*c, "version order is antisymmetric");
  }
  return 0;
}
