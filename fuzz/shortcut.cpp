// Shortcut strings as the settings' `hotkey` gives them.

#include "fuzz/fuzz_input.hpp"
#include "platform/hotkey_parse.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view input = qv::fuzz::text(data, size);
  namespace hk = platform::hotkey;
  // Any string parse accepts must format to text that parses back equal; the input's own spelling
  // need not survive, only the shortcut it names.
  if (auto s = hk::parse(input)) {
    const std::string canonical = hk::format(*s);
    auto again = hk::parse(canonical);
    qv::fuzz::require(again.has_value() && *again == *s, "parse(format(s)) == s");
  }
  // A key found by name must map back to a nonempty name, which need not equal the input.
  if (auto key = hk::key_from_name(input)) qv::fuzz::require(!hk::key_name(*key).empty(), "a found key has a name");
  return 0;
}
