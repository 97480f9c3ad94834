#pragma once
// The application's own scheme: pages and files are served from the embedded
// asset table by exact key, decompressed from their brotli streams.

#include "framework/context.hpp"
#include "framework/host.hpp"

#include <optional>
#include <string>
#include <string_view>

namespace fw {

// The scheme the pages are served from: "quorvelin-app://localhost/index.html".
inline constexpr std::string_view kAppScheme = "quorvelin-app";
inline constexpr std::string_view kAppOrigin = "quorvelin-app://localhost";

// Whether an address names one of our own pages or files: the application's
// scheme and host, exactly (the address as a webview reports it, with its
// scheme and host in lower case). Every other address, however close, is
// someone else's. any thread.
bool is_app_address(std::string_view address);

// The content security policy a page is served with: `policy` with the
// script hashes of the asset set (the global ones and the page's own) added
// to its script sources. Without a script-src directive the hashes join a
// script-src made from default-src; without either the policy is left as it
// is (a hash only narrows what runs). any thread.
std::string page_policy(std::string_view policy, const AssetSet& assets, std::string_view key);

// The asset key of a page address: "index.html?view=float" and
// "quorvelin://localhost/index.html#x" both give "/index.html". The query and
// fragment are not part of the key. any thread.
std::string asset_key(std::string_view url);

// The content type of a key by its extension. any thread.
std::string mime_for(std::string_view key);

// Decompresses one complete brotli stream of known plain size. any thread.
std::optional<std::vector<uint8_t>> brotli_decompress(std::span<const uint8_t> stream, std::size_t plain_size);

// Looks the address up by exact key; nothing outside the table is served
// ("/../index.html", "%2e%2e" forms and the like are simply not keys). A page
// (HTML) carries `policy`, with the hashes, when one is given. any thread.
std::optional<AssetResponse> serve_asset(const AssetSet& assets, std::string_view url,
                                         const std::optional<std::string>& policy = std::nullopt);

}  // namespace fw
