#pragma once
// Strict JSON reading for texts that come from outside (a settings file, a
// service's answer): the library would step over a byte-order mark, which is
// not white space, and would read a NUL byte as the end of the input.

#include <nlohmann/json.hpp>

#include <optional>
#include <string>
#include <string_view>

namespace qv {

// Runs `builder` (a SAX handler with an `error()` text) over `text`. Returns
// nullopt on success, else why the text was refused.
template <class Builder>
std::optional<std::string> strict_json_sax(std::string_view text, Builder& builder) {
  if (text.starts_with("\xEF\xBB\xBF")) return std::string("unexpected byte-order mark");
  if (text.find('\0') != std::string_view::npos) return std::string("unexpected NUL byte");
  bool ok = false;
  try {
    ok = nlohmann::json::sax_parse(text.begin(), text.end(), &builder, nlohmann::json::input_format_t::json,
                                   /*strict=*/true, /*ignore_comments=*/false);
  } catch (const std::exception& e) {
    return std::string(e.what());
  }
  if (!ok) return builder.error().empty() ? std::string("invalid JSON") : std::string(builder.error());
  return std::nullopt;
}

}  // namespace qv
