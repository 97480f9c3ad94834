#include "platform/url.hpp"

#include "base/text.hpp"

#include <curl/curl.h>

#include <memory>

namespace platform::url {

namespace {

struct Deleter {
  void operator()(CURLU* u) const { curl_url_cleanup(u); }
  void operator()(char* s) const { curl_free(s); }
};
using Handle = std::unique_ptr<CURLU, Deleter>;
using Text = std::unique_ptr<char, Deleter>;

// What every percent-encode set of the URL standard (for a scheme that is
// not special, such as ours) holds but libcurl's parser lets through raw:
// blanks, '"', '<', '>' and bytes beyond ASCII. Encoded before libcurl
// parses, since it writes the escapes of a part it is given in lower case.
std::string percent_encoded(std::string_view raw) {
  static constexpr char hex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(raw.size());
  for (char ch : raw) {
    const auto c = static_cast<unsigned char>(ch);
    if (c == ' ' || c == '"' || c == '<' || c == '>' || c >= 0x80) {
      out.push_back('%');
      out.push_back(hex[c >> 4]);
      out.push_back(hex[c & 15]);
    } else {
      out.push_back(ch);
    }
  }
  return out;
}

}  // namespace

std::optional<std::string> written_back(std::string_view text) {
  if (!qv::valid_utf8(text)) return std::nullopt;
  // The standard's first steps: no C0 control or space at either end, and
  // no tab or line break anywhere.
  while (!text.empty() && static_cast<unsigned char>(text.front()) <= 0x20) text.remove_prefix(1);
  while (!text.empty() && static_cast<unsigned char>(text.back()) <= 0x20) text.remove_suffix(1);
  std::string input;
  input.reserve(text.size());
  for (char c : text)
    if (c != '\t' && c != '\n' && c != '\r') input.push_back(c);

  Handle u(curl_url());
  if (!u) return std::nullopt;
  // Escaped, a character that has no place in a host or scheme still makes
  // libcurl refuse the URL there.
  if (curl_url_set(u.get(), CURLUPART_URL, percent_encoded(input).c_str(), CURLU_NON_SUPPORT_SCHEME) != CURLUE_OK)
    return std::nullopt;
  // CURLU_URLENCODE: a host beyond ASCII comes back percent-encoded too.
  char* out = nullptr;
  if (curl_url_get(u.get(), CURLUPART_URL, &out, CURLU_URLENCODE) != CURLUE_OK) return std::nullopt;
  Text held(out);
  return std::string(out);
}

}  // namespace platform::url
