// Addresses a page asks the asset protocol for, against the real asset table.

#include "framework/assets.hpp"
#include "framework/context.hpp"
#include "fuzz/fuzz_input.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const fw::Context context = fw::generate_context();
  const std::string_view url = qv::fuzz::text(data, size);
  const std::string key = fw::asset_key(url);
  (void)fw::mime_for(key);
  if (auto served = fw::serve_asset(context.assets, url)) qv::fuzz::require(!served->mime.empty(), "a served asset has a type");
  return 0;
}
