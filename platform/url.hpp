#pragma once
// A URL parser: whether a text is a URL, and the URL as a standard parser
// writes it back. libcurl's URL API does the parsing (scheme, host, port,
// IPv6 literals); what it keeps raw but the URL standard percent-encodes
// (for URLs whose scheme is not a special one, such as ours) is encoded
// first.

#include <optional>
#include <string>
#include <string_view>

namespace platform::url {

// any thread. `text` written back as a URL: blanks and controls around it
// dropped and tabs and line breaks inside removed (as the URL standard
// does), the scheme in lower case, an empty path written "/", and every
// blank, '"', '<', '>' and byte beyond ASCII percent-encoded, in capitals.
// What is percent-encoded already stays as it is. nullopt when `text` is
// not a URL: not UTF-8, no "scheme://", a host that cannot be one (a '['
// outside an IPv6 literal, a '<', a blank), a port that is not a number
// from 0 to 65535, a control character.
std::optional<std::string> written_back(std::string_view text);

}  // namespace platform::url
