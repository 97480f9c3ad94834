#include "framework/assets.hpp"

#include <brotli/decode.h>

namespace fw {

std::string asset_key(std::string_view url) {
  size_t cut = url.find_first_of("?#");
  std::string_view path = url.substr(0, cut);
  // Strip "scheme://host" when the address is absolute.
  if (size_t scheme = path.find("://"); scheme != std::string_view::npos) {
    size_t slash = path.find('/', scheme + 3);
    path = slash == std::string_view::npos ? std::string_view("/") : path.substr(slash);
  }
  std::string key(path);
  if (key.empty() || key == "/") key = "/index.html";
  if (key.front() != '/') key.insert(key.begin(), '/');
  return key;
}

std::string mime_for(std::string_view key) {
  auto ends = [&](std::string_view ext) {
    return key.size() >= ext.size() && key.substr(key.size() - ext.size()) == ext;
  };
  if (ends(".html")) return "text/html";
  if (ends(".js") || ends(".mjs")) return "text/javascript";
  if (ends(".css")) return "text/css";
  if (ends(".png")) return "image/png";
  if (ends(".svg")) return "image/svg+xml";
  if (ends(".json")) return "application/json";
  if (ends(".ico")) return "image/vnd.microsoft.icon";
  if (ends(".woff2")) return "font/woff2";
  return "application/octet-stream";
}

std::optional<std::vector<uint8_t>> brotli_decompress(std::span<const uint8_t> stream, std::size_t plain_size) {
  std::vector<uint8_t> out(plain_size);
  size_t out_size = plain_size;
  if (BrotliDecoderDecompress(stream.size(), stream.data(), &out_size, out.data()) != BROTLI_DECODER_RESULT_SUCCESS ||
      out_size != plain_size)
    return std::nullopt;
  return out;
}

std::optional<AssetResponse> serve_asset(const AssetSet& assets, std::string_view url) {
  const std::string key = asset_key(url);
  for (const EmbeddedAsset& a : assets.assets) {
    if (a.key != key) continue;
    auto plain = brotli_decompress(a.brotli, a.plain_size);
    if (!plain) return std::nullopt;
    return AssetResponse{mime_for(key), std::move(*plain)};
  }
  return std::nullopt;
}

}  // namespace fw
