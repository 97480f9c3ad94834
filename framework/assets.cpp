/*
 * Serves the application's embedded files. An address is reduced to a key, matched exactly against
 * the asset table, decompressed from brotli to its recorded size and typed by its extension. HTML
 * pages can also carry a content security policy into which the asset set's script hashes are
 * merged. is_app_address decides whether an address belongs to the application's own origin. Each
 * function depends only on its arguments.
 */
#include "framework/assets.hpp"

#include <brotli/decode.h>

#include <algorithm>
#include <cctype>

namespace fw {

std::string asset_key(std::string_view url) {
  // The query and fragment are cut first, so "/a.js?v=2#x" keys as "/a.js", and a '/' inside a
  // query cannot be taken for the path.
  size_t cut = url.find_first_of("?#");
  std::string_view path = url.substr(0, cut);
  // Strip "scheme://host" when the address is absolute.
  if (size_t scheme = path.find("://"); scheme != std::string_view::npos) {
    size_t slash = path.find('/', scheme + 3);
    path = slash == std::string_view::npos ? std::string_view("/") : path.substr(slash);
  }
  std::string key(path);
  // An empty path or the root maps to the index page; a relative "index.html" gets its leading
  // slash on the next line.
  if (key.empty() || key == "/") key = "/index.html";
  if (key.front() != '/') key.insert(key.begin(), '/');
  return key;
}

std::string mime_for(std::string_view key) {
  // The suffix match is case-sensitive, so "/A.PNG" falls through to application/octet-stream.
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
  // The buffer has exactly the recorded plain size, and the decoder reports the size it wrote in
  // out_size. A failed stream, one needing more room, or one yielding fewer bytes gives nullopt.
  std::vector<uint8_t> out(plain_size);
  size_t out_size = plain_size;
  if (BrotliDecoderDecompress(stream.size(), stream.data(), &out_size, out.data()) != BROTLI_DECODER_RESULT_SUCCESS ||
      out_size != plain_size)
    return std::nullopt;
  return out;
}

bool is_app_address(std::string_view address) {
  if (!address.starts_with(kAppOrigin)) return false;
  const std::string_view rest = address.substr(kAppOrigin.size());
  // Not "quorvelin-app://localhost.elsewhere/", "...localhost:8080/" or "...localhost@host/".
  return rest.empty() || rest.front() == '/' || rest.front() == '?' || rest.front() == '#';
}

namespace {

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// A directive's name, lower case ("Script-Src 'self'" gives "script-src").
std::string directive_name(std::string_view directive) {
  std::string name(directive.substr(0, directive.find_first_of(" \t")));
  for (char& c : name) c = char(std::tolower(static_cast<unsigned char>(c)));
  return name;
}

}  // namespace

std::string page_policy(std::string_view policy, const AssetSet& assets, std::string_view key) {
  // The global hashes come first, then the page's own hashes under its key.
  std::vector<std::string> hashes = assets.global_hashes;
  if (auto it = assets.page_hashes.find(std::string(key)); it != assets.page_hashes.end())
    hashes.insert(hashes.end(), it->second.begin(), it->second.end());
  std::vector<std::string> directives;
  // The "<=" lets the text after the last ';' be read; start moving past the end stops the loop.
  // Empty or blank segments are dropped, so "default-src 'self'; ;img-src *" gives two directives.
  for (size_t start = 0; start <= policy.size();) {
    size_t end = policy.find(';', start);
    if (end == std::string_view::npos) end = policy.size();
    if (auto d = trim(policy.substr(start, end - start)); !d.empty()) directives.emplace_back(d);
    start = end + 1;
  }
  auto find = [&](std::string_view name) {
    return std::ranges::find_if(directives, [&](const std::string& d) { return directive_name(d) == name; });
  };
  if (!hashes.empty()) {
    std::string* scripts = nullptr;
    // An existing script-src takes the hashes. Otherwise default-src's sources are copied under
    // the name script-src at the end: "default-src 'self'" with hash h1 becomes "default-src
    // 'self'; script-src 'self' h1".
    if (auto it = find("script-src"); it != directives.end()) {
      scripts = &*it;
    } else if (auto def = find("default-src"); def != directives.end()) {
      directives.push_back("script-src" + def->substr(std::string_view("default-src").size()));
      scripts = &directives.back();
    }
    // Null when neither directive exists. The hashes are then not added, since that would narrow a
    // policy that allowed all scripts.
    if (scripts)
      for (const auto& h : hashes) *scripts += " " + h;
  }
  std::string out;
  // The directives are rejoined with "; ", so the spacing of the input policy is not kept.
  for (const auto& d : directives) out += (out.empty() ? "" : "; ") + d;
  return out;
}

std::optional<AssetResponse> serve_asset(const AssetSet& assets, std::string_view url,
                                         const std::optional<std::string>& policy) {
  const std::string key = asset_key(url);
  // A linear scan; the first entry with the exact key is served.
  for (const EmbeddedAsset& a : assets.assets) {
    if (a.key != key) continue;
    auto plain = brotli_decompress(a.brotli, a.plain_size);
    // A stream that does not decode answers nothing rather than a partial body.
    if (!plain) return std::nullopt;
    AssetResponse out{mime_for(key), std::move(*plain), std::nullopt};
    // Only text/html gets a policy; other types, or a call without a policy, keep
    // content_security_policy empty.
    if (policy && out.mime == "text/html") out.content_security_policy = page_policy(*policy, assets, key);
    return out;
  }
  return std::nullopt;
}

}  // namespace fw
