#pragma once
// The application's own scheme: pages and files are served from the embedded
// asset table by exact key, decompressed from their brotli streams.

#include "framework/context.hpp"
#include "framework/host.hpp"

#include <optional>
#include <string>
#include <string_view>

namespace fw {

// The asset key of a page address: "index.html?view=float" and
// "quorvelin://localhost/index.html#x" both give "/index.html". The query and
// fragment are not part of the key. any thread.
std::string asset_key(std::string_view url);

// The content type of a key by its extension. any thread.
std::string mime_for(std::string_view key);

// Decompresses one complete brotli stream of known plain size. any thread.
std::optional<std::vector<uint8_t>> brotli_decompress(std::span<const uint8_t> stream, std::size_t plain_size);

// Looks the address up by exact key; nothing outside the table is served
// ("/../index.html", "%2e%2e" forms and the like are simply not keys). any thread.
std::optional<AssetResponse> serve_asset(const AssetSet& assets, std::string_view url);

}  // namespace fw
