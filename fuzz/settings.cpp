// The settings reader (file text and the `settings` argument of the
// command), and the write-then-read round trip of whatever it accepts.

#include "fuzz/fuzz_input.hpp"
#include "src/config.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view input = qv::fuzz::text(data, size);
  auto settings = config::parse_settings(input);
  if (settings) {
    auto text = config::render_settings_file(*settings);
    qv::fuzz::require(text.has_value(), "an accepted record renders");
    auto back = config::parse_settings(*text);
    qv::fuzz::require(back.has_value() && *back == *settings, "a rendered record reads back equal");
    auto compact = config::settings_from_json(nlohmann::json::parse(config::settings_to_json(*settings).dump()));
    qv::fuzz::require(compact.has_value() && *compact == *settings, "the interface's form reads back equal");
  }
  // The strict reader on its own, keeping everything.
  if (auto doc = config::parse_strict_json(input)) (void)doc->dump();
  (void)config::is_valid_utf8(input);
  return 0;
}
