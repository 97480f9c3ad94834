#pragma once
// Base64 through libsodium, in the two alphabets the application meets:
// the standard one with padding (screenshots, update signatures) and the
// URL-safe one without padding (the payload of a sign-in token).

#include <optional>
#include <string>
#include <string_view>

namespace qv {

enum class Base64 { Standard, UrlNoPadding };

// any thread
std::string base64_encode(std::string_view bytes, Base64 alphabet = Base64::Standard);

// Strict: a character outside the alphabet (other than those in `ignore`),
// misplaced padding or non-zero unused bits give nullopt. any thread
std::optional<std::string> base64_decode(std::string_view text, Base64 alphabet = Base64::Standard,
                                         const char* ignore = nullptr);

}  // namespace qv
