#pragma once
// Small text helpers shared by modules that read untrusted text.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace qv {

// The code point at the start of `s` and its length in bytes; nullopt (with
// length 1) for a byte that does not begin well-formed UTF-8 (overlong forms,
// surrogates and values past U+10FFFF included). `s` must not be empty.
std::pair<std::optional<char32_t>, std::size_t> decode_utf8(std::string_view s);

// Whether `s` begins with `lower_prefix`, ASCII letters compared without case.
bool istarts_with(std::string_view s, std::string_view lower_prefix);

// A peer's text as it may appear in a message, an event or a report: at
// most `max_chars` code points, cut at a character boundary and ended with
// "…" when cut, so a misbehaving service cannot make a message of any size.
// Bytes that are not UTF-8 count as one character each and are kept as they are.
std::string clip_peer_text(std::string_view text, std::size_t max_chars = 1000);

// `bytes` as UTF-8 text: each maximal ill-formed subsequence (as the Unicode
// standard defines it) replaced by one U+FFFD; well-formed text unchanged.
std::string utf8_lossy(std::string_view bytes);

// Latin-1 bytes (X11's STRING type) as UTF-8.
std::string latin1_to_utf8(std::string_view bytes);

// Whether `s` is well-formed UTF-8.
bool valid_utf8(std::string_view s);

// `json` (JSON text) with each escape of a lone UTF-16 surrogate ("\ud83d"
// not followed by a low one, or a low one alone: what JSON.stringify makes
// of a string cut inside a character) replaced by "\ufffd", as the web
// platform turns such a string into UTF-8; nullopt when there is none.
std::optional<std::string> json_lone_surrogates_replaced(std::string_view json);

}  // namespace qv
