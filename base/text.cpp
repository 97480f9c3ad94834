/*
 * Reads UTF-8 one code point at a time through decode_utf8, which the clipping, lossy-conversion
 * and validity functions all step over. It also converts Latin-1 to UTF-8, compares ASCII prefixes
 * without case and rewrites lone surrogate escapes in JSON text, keeping no state.
 */
#include "base/text.hpp"

namespace qv {

std::pair<std::optional<char32_t>, std::size_t> decode_utf8(std::string_view s) {
  const auto b0 = static_cast<unsigned char>(s[0]);
  if (b0 < 0x80) return {b0, 1};
  std::size_t len;
  char32_t cp;
  char32_t min;
  if ((b0 & 0xE0) == 0xC0) {
    len = 2, cp = b0 & 0x1F, min = 0x80;
  } else if ((b0 & 0xF0) == 0xE0) {
    len = 3, cp = b0 & 0x0F, min = 0x800;
  } else if ((b0 & 0xF8) == 0xF0) {
    len = 4, cp = b0 & 0x07, min = 0x10000;
  } else {
    return {std::nullopt, 1};
  }
  // A sequence cut off by the end of s is refused like a bad lead byte, with length 1.
  if (s.size() < len) return {std::nullopt, 1};
  for (std::size_t i = 1; i < len; ++i) {
    const auto b = static_cast<unsigned char>(s[i]);
    if ((b & 0xC0) != 0x80) return {std::nullopt, 1};
    cp = (cp << 6) | (b & 0x3F);
  }
  // Overlong forms fail the minimum: E0 80 80 decodes to 0, below 0x800.
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return {std::nullopt, 1};
  return {cp, len};
}

bool istarts_with(std::string_view s, std::string_view prefix) {
  if (s.size() < prefix.size()) return false;
  for (std::size_t i = 0; i < prefix.size(); ++i) {
    char c = s[i];
    // Only s is folded to lower case, so an upper-case letter in prefix never matches.
    if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
    if (c != prefix[i]) return false;
  }
  return true;
}

std::string clip_peer_text(std::string_view text, std::size_t max_chars) {
  std::size_t pos = 0;
  std::size_t chars = 0;
  while (pos < text.size() && chars < max_chars) {
    pos += decode_utf8(text.substr(pos)).second;
    ++chars;
  }
  // Text of exactly max_chars characters ends the loop at its end and comes back whole, without
  // the ellipsis.
  if (pos >= text.size()) return std::string(text);
  std::string out(text.substr(0, pos));
  out += "\u2026";
  return out;
}

std::string utf8_lossy(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  std::size_t pos = 0;
  while (pos < bytes.size()) {
    auto [cp, len] = decode_utf8(bytes.substr(pos));
    if (cp) {
      out.append(bytes.substr(pos, len));
      pos += len;
      continue;
    }
    // The ill-formed part runs as far as its bytes could still begin a
    // well-formed sequence: the lead byte and the continuation bytes in range.
    const auto b0 = static_cast<unsigned char>(bytes[pos]);
    // C0, C1 and F5 to FF never begin a well-formed sequence, so need stays 0 and each is replaced
    // alone.
    std::size_t need = 0;
    unsigned char lo = 0x80, hi = 0xBF;
    if (b0 >= 0xC2 && b0 <= 0xDF) {
      need = 1;
    } else if (b0 >= 0xE0 && b0 <= 0xEF) {
      need = 2;
      if (b0 == 0xE0) lo = 0xA0;
      if (b0 == 0xED) hi = 0x9F;
    } else if (b0 >= 0xF0 && b0 <= 0xF4) {
      need = 3;
      if (b0 == 0xF0) lo = 0x90;
      if (b0 == 0xF4) hi = 0x8F;
    }
    std::size_t got = 1;
    // The first byte out of range is not consumed and starts the next round: E0 80 gives two
    // U+FFFD, since 80 is below A0, while F0 9F 98 at the end of input gives one.
    while (got <= need && pos + got < bytes.size()) {
      const auto b = static_cast<unsigned char>(bytes[pos + got]);
      if (got == 1 ? (b < lo || b > hi) : (b & 0xC0) != 0x80) break;
      ++got;
    }
    out += "\uFFFD";
    pos += got;
  }
  return out;
}

std::string latin1_to_utf8(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  for (unsigned char c : bytes) {
    if (c < 0x80) {
      out.push_back(char(c));
    } else {
      // 0xE9 becomes C3 A9.
      out.push_back(char(0xC0 | (c >> 6)));
      out.push_back(char(0x80 | (c & 0x3F)));
    }
  }
  return out;
}

bool valid_utf8(std::string_view s) {
  for (std::size_t at = 0; at < s.size();) {
    auto [cp, len] = decode_utf8(s.substr(at));
    if (!cp) return false;
    at += len;
  }
  return true;
}

namespace {

// The UTF-16 code unit of the escape "\uXXXX" at `at`, or nullopt.
std::optional<unsigned> json_escape_unit(std::string_view s, std::size_t at) {
  if (at + 6 > s.size() || s[at] != '\\' || s[at + 1] != 'u') return std::nullopt;
  unsigned v = 0;
  for (std::size_t i = at + 2; i < at + 6; ++i) {
    const char c = s[i];
    v <<= 4;
    if (c >= '0' && c <= '9') v |= unsigned(c - '0');
    else if (c >= 'a' && c <= 'f') v |= unsigned(c - 'a' + 10);
    else if (c >= 'A' && c <= 'F') v |= unsigned(c - 'A' + 10);
    else return std::nullopt;
  }
  return v;
}

}  // namespace

std::optional<std::string> json_lone_surrogates_replaced(std::string_view json) {
  std::optional<std::string> out;
  // Each round resumes past the escape it handled, so a backslash inside it is never taken for a
  // new one.
  for (std::size_t at = json.find('\\'); at != std::string_view::npos; at = json.find('\\', at)) {
    const auto unit = json_escape_unit(json, at);
    if (!unit) {
      at += 2;  // another escape, "\\" among them: its second character is not a new one
      continue;
    }
    const bool high = *unit >= 0xD800 && *unit <= 0xDBFF;
    const bool low = *unit >= 0xDC00 && *unit <= 0xDFFF;
    if (high) {
      const auto next = json_escape_unit(json, at + 6);
      if (next && *next >= 0xDC00 && *next <= 0xDFFF) {
        at += 12;  // a pair: one character
        continue;
      }
    }
    if (high || low) {
      // The copy is made only at the first lone surrogate, and offsets in json stay valid in it
      // because every replacement keeps the length.
      if (!out) out.emplace(json);
      out->replace(at, 6, "\\ufffd");  // as long as what it replaces
    }
    // A low unit that reaches here was not consumed by a pair, so it is lone.
    at += 6;
  }
  return out;
}

}  // namespace qv
