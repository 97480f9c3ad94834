/*
 * Builds service endpoint URLs, the sign-in page URL and the Authorization header value from the
 * roots the build sets.
 */
#include "src/product.hpp"

namespace product {

namespace {
// Strips every trailing '/': "a//" becomes "a", and "/" alone becomes empty.
std::string_view trim_trailing_slashes(std::string_view s) {
  while (!s.empty() && s.back() == '/') s.remove_suffix(1);
  return s;
}
}  // namespace

std::string api_base(std::string_view api_url) { return std::string(trim_trailing_slashes(api_url)); }

// path is appended as given, so it must bring its own leading '/'.
std::string api_endpoint(std::string_view api_url, std::string_view path) {
  std::string url = api_base(api_url);
  url += path;
  return url;
}

std::string bearer(std::string_view token) {
  std::string value = "Bearer ";
  value += token;
  return value;
}

std::string website_url() { return std::string(kWebsiteUrl); }

std::string sign_in_url() {
  std::string url(trim_trailing_slashes(kWebsiteUrl));
  url += kSignInPage;
  return url;
}

}  // namespace product
