// The sign-in check's reading of a stored token's expiry.

#include "fuzz/fuzz_input.hpp"
#include "src/hotkey.hpp"

#include <cstring>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // The first eight bytes are the clock, the rest the token.
  uint64_t now = 0;
  if (size >= sizeof now) {
    std::memcpy(&now, data, sizeof now);
    data += sizeof now;
    size -= sizeof now;
  }
  const std::string_view token = qv::fuzz::text(data, size);
  const bool allowed = hotkey::token_allows_start(token, now);
  // A later clock never lets an expired token through again.
  if (!allowed && now < UINT64_MAX)
    qv::fuzz::require(!hotkey::token_allows_start(token, now + 1), "expiry is monotonic in time");
  return 0;
}
