/*
 * Wraps libsodium's base64 routines: the Base64 enum picks a libsodium variant, and each call
 * sizes its output buffer first, then trims it afterwards, encoding to the text libsodium wrote
 * and decoding to the byte count libsodium reports.
 */
#include "base/base64.hpp"

#include <sodium.h>

namespace qv {

namespace {

int variant(Base64 alphabet) {
  return alphabet == Base64::Standard ? sodium_base64_VARIANT_ORIGINAL : sodium_base64_VARIANT_URLSAFE_NO_PADDING;
}

}  // namespace

std::string base64_encode(std::string_view bytes, Base64 alphabet) {
  const int v = variant(alphabet);
  std::string out(sodium_base64_encoded_len(bytes.size(), v), '\0');
  sodium_bin2base64(out.data(), out.size(), reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), v);
  out.resize(std::char_traits<char>::length(out.c_str()));  // up to the terminating NUL
  return out;
}

std::optional<std::string> base64_decode(std::string_view text, Base64 alphabet, const char* ignore) {
  // Every 4 characters give at most 3 bytes, and the extra 3 cover a final short group as unpadded
  // text has: 6 characters allow 6 bytes and decode to 4.
  std::string out(text.size() / 4 * 3 + 3, '\0');
  std::size_t len = 0;
  // b64_end null: libsodium would otherwise stop quietly at the first bad character.
  if (sodium_base642bin(reinterpret_cast<unsigned char*>(out.data()), out.size(), text.data(), text.size(), ignore, &len,
                        nullptr, variant(alphabet)) != 0)
    return std::nullopt;
  out.resize(len);
  return out;
}

}  // namespace qv
