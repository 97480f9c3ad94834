/*
 * Turns an error message into a report and posts it to the product service without waiting for the
 * answer. report_error reads the settings and the stored token. build_report then classifies the
 * message, using to_lower_unicode and the ordered kRules. report_json writes the body with members
 * in declaration order, and report_request wraps it in a bearer-authorised POST for the HTTP
 * client's asynchronous send. Lower-casing binary-searches kLowerRuns, with one code point mapped
 * to two. Calls share no state; each report reads settings and token afresh.
 */
#include "src/telemetry.hpp"

#include "base/json_number.hpp"
#include "base/text.hpp"

#include "src/auth.hpp"
#include "src/config.hpp"
#include "src/product.hpp"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <exception>
#include <utility>

namespace telemetry {

namespace {

// One run of the lower-case table: code points first, first+stride, … up to last each map to
// themselves plus delta.
struct LowerRun {
  char32_t first;
  char32_t last;
  // Signed, because some mappings go down; simple_lower adds it as int32_t and converts back.
  int32_t delta;
  // 1 for a block where every code point maps, 2 for alternating upper/lower pairs where only
  // every other one does.
  uint8_t stride;
};

// Generated from the Unicode Character Database 14.0 (simple lower-case
// mappings): {first, last, delta, stride}; every stride-th code point from
// first to last maps to itself plus delta.
constexpr LowerRun kLowerRuns[] = {
    {0x41, 0x5A, 32, 1}, {0xC0, 0xD6, 32, 1}, {0xD8, 0xDE, 32, 1}, {0x100, 0x12E, 1, 2}, {0x132, 0x136, 1, 2},
    {0x139, 0x147, 1, 2}, {0x14A, 0x176, 1, 2}, {0x178, 0x178, -121, 1}, {0x179, 0x17D, 1, 2},
    {0x181, 0x181, 210, 1}, {0x182, 0x184, 1, 2}, {0x186, 0x186, 206, 1}, {0x187, 0x187, 1, 1},
    {0x189, 0x18A, 205, 1}, {0x18B, 0x18B, 1, 1}, {0x18E, 0x18E, 79, 1}, {0x18F, 0x18F, 202, 1},
    {0x190, 0x190, 203, 1}, {0x191, 0x191, 1, 1}, {0x193, 0x193, 205, 1}, {0x194, 0x194, 207, 1},
    {0x196, 0x196, 211, 1}, {0x197, 0x197, 209, 1}, {0x198, 0x198, 1, 1}, {0x19C, 0x19C, 211, 1},
    {0x19D, 0x19D, 213, 1}, {0x19F, 0x19F, 214, 1}, {0x1A0, 0x1A4, 1, 2}, {0x1A6, 0x1A6, 218, 1},
    {0x1A7, 0x1A7, 1, 1}, {0x1A9, 0x1A9, 218, 1}, {0x1AC, 0x1AC, 1, 1}, {0x1AE, 0x1AE, 218, 1},
    {0x1AF, 0x1AF, 1, 1}, {0x1B1, 0x1B2, 217, 1}, {0x1B3, 0x1B5, 1, 2}, {0x1B7, 0x1B7, 219, 1},
    {0x1B8, 0x1B8, 1, 1}, {0x1BC, 0x1BC, 1, 1}, {0x1C4, 0x1C4, 2, 1}, {0x1C5, 0x1C5, 1, 1}, {0x1C7, 0x1C7, 2, 1},
    {0x1C8, 0x1C8, 1, 1}, {0x1CA, 0x1CA, 2, 1}, {0x1CB, 0x1DB, 1, 2}, {0x1DE, 0x1EE, 1, 2}, {0x1F1, 0x1F1, 2, 1},
    {0x1F2, 0x1F4, 1, 2}, {0x1F6, 0x1F6, -97, 1}, {0x1F7, 0x1F7, -56, 1}, {0x1F8, 0x21E, 1, 2},
    {0x220, 0x220, -130, 1}, {0x222, 0x232, 1, 2}, {0x23A, 0x23A, 10795, 1}, {0x23B, 0x23B, 1, 1},
    {0x23D, 0x23D, -163, 1}, {0x23E, 0x23E, 10792, 1}, {0x241, 0x241, 1, 1}, {0x243, 0x243, -195, 1},
    {0x244, 0x244, 69, 1}, {0x245, 0x245, 71, 1}, {0x246, 0x24E, 1, 2}, {0x370, 0x372, 1, 2},
    {0x376, 0x376, 1, 1}, {0x37F, 0x37F, 116, 1}, {0x386, 0x386, 38, 1}, {0x388, 0x38A, 37, 1},
    {0x38C, 0x38C, 64, 1}, {0x38E, 0x38F, 63, 1}, {0x391, 0x3A1, 32, 1}, {0x3A3, 0x3AB, 32, 1},
    {0x3CF, 0x3CF, 8, 1}, {0x3D8, 0x3EE, 1, 2}, {0x3F4, 0x3F4, -60, 1}, {0x3F7, 0x3F7, 1, 1},
    {0x3F9, 0x3F9, -7, 1}, {0x3FA, 0x3FA, 1, 1}, {0x3FD, 0x3FF, -130, 1}, {0x400, 0x40F, 80, 1},
    {0x410, 0x42F, 32, 1}, {0x460, 0x480, 1, 2}, {0x48A, 0x4BE, 1, 2}, {0x4C0, 0x4C0, 15, 1},
    {0x4C1, 0x4CD, 1, 2}, {0x4D0, 0x52E, 1, 2}, {0x531, 0x556, 48, 1}, {0x10A0, 0x10C5, 7264, 1},
    {0x10C7, 0x10C7, 7264, 1}, {0x10CD, 0x10CD, 7264, 1}, {0x13A0, 0x13EF, 38864, 1}, {0x13F0, 0x13F5, 8, 1},
    {0x1C90, 0x1CBA, -3008, 1}, {0x1CBD, 0x1CBF, -3008, 1}, {0x1E00, 0x1E94, 1, 2}, {0x1E9E, 0x1E9E, -7615, 1},
    {0x1EA0, 0x1EFE, 1, 2}, {0x1F08, 0x1F0F, -8, 1}, {0x1F18, 0x1F1D, -8, 1}, {0x1F28, 0x1F2F, -8, 1},
    {0x1F38, 0x1F3F, -8, 1}, {0x1F48, 0x1F4D, -8, 1}, {0x1F59, 0x1F5F, -8, 2}, {0x1F68, 0x1F6F, -8, 1},
    {0x1F88, 0x1F8F, -8, 1}, {0x1F98, 0x1F9F, -8, 1}, {0x1FA8, 0x1FAF, -8, 1}, {0x1FB8, 0x1FB9, -8, 1},
    {0x1FBA, 0x1FBB, -74, 1}, {0x1FBC, 0x1FBC, -9, 1}, {0x1FC8, 0x1FCB, -86, 1}, {0x1FCC, 0x1FCC, -9, 1},
    {0x1FD8, 0x1FD9, -8, 1}, {0x1FDA, 0x1FDB, -100, 1}, {0x1FE8, 0x1FE9, -8, 1}, {0x1FEA, 0x1FEB, -112, 1},
    {0x1FEC, 0x1FEC, -7, 1}, {0x1FF8, 0x1FF9, -128, 1}, {0x1FFA, 0x1FFB, -126, 1}, {0x1FFC, 0x1FFC, -9, 1},
    {0x2126, 0x2126, -7517, 1}, {0x212A, 0x212A, -8383, 1}, {0x212B, 0x212B, -8262, 1}, {0x2132, 0x2132, 28, 1},
    {0x2160, 0x216F, 16, 1}, {0x2183, 0x2183, 1, 1}, {0x24B6, 0x24CF, 26, 1}, {0x2C00, 0x2C2F, 48, 1},
    {0x2C60, 0x2C60, 1, 1}, {0x2C62, 0x2C62, -10743, 1}, {0x2C63, 0x2C63, -3814, 1}, {0x2C64, 0x2C64, -10727, 1},
    {0x2C67, 0x2C6B, 1, 2}, {0x2C6D, 0x2C6D, -10780, 1}, {0x2C6E, 0x2C6E, -10749, 1},
    {0x2C6F, 0x2C6F, -10783, 1}, {0x2C70, 0x2C70, -10782, 1}, {0x2C72, 0x2C72, 1, 1}, {0x2C75, 0x2C75, 1, 1},
    {0x2C7E, 0x2C7F, -10815, 1}, {0x2C80, 0x2CE2, 1, 2}, {0x2CEB, 0x2CED, 1, 2}, {0x2CF2, 0x2CF2, 1, 1},
    {0xA640, 0xA66C, 1, 2}, {0xA680, 0xA69A, 1, 2}, {0xA722, 0xA72E, 1, 2}, {0xA732, 0xA76E, 1, 2},
    {0xA779, 0xA77B, 1, 2}, {0xA77D, 0xA77D, -35332, 1}, {0xA77E, 0xA786, 1, 2}, {0xA78B, 0xA78B, 1, 1},
    {0xA78D, 0xA78D, -42280, 1}, {0xA790, 0xA792, 1, 2}, {0xA796, 0xA7A8, 1, 2}, {0xA7AA, 0xA7AA, -42308, 1},
    {0xA7AB, 0xA7AB, -42319, 1}, {0xA7AC, 0xA7AC, -42315, 1}, {0xA7AD, 0xA7AD, -42305, 1},
    {0xA7AE, 0xA7AE, -42308, 1}, {0xA7B0, 0xA7B0, -42258, 1}, {0xA7B1, 0xA7B1, -42282, 1},
    {0xA7B2, 0xA7B2, -42261, 1}, {0xA7B3, 0xA7B3, 928, 1}, {0xA7B4, 0xA7C2, 1, 2}, {0xA7C4, 0xA7C4, -48, 1},
    {0xA7C5, 0xA7C5, -42307, 1}, {0xA7C6, 0xA7C6, -35384, 1}, {0xA7C7, 0xA7C9, 1, 2}, {0xA7D0, 0xA7D0, 1, 1},
    {0xA7D6, 0xA7D8, 1, 2}, {0xA7F5, 0xA7F5, 1, 1}, {0xFF21, 0xFF3A, 32, 1}, {0x10400, 0x10427, 40, 1},
    {0x104B0, 0x104D3, 40, 1}, {0x10570, 0x1057A, 39, 1}, {0x1057C, 0x1058A, 39, 1}, {0x1058C, 0x10592, 39, 1},
    {0x10594, 0x10595, 39, 1}, {0x10C80, 0x10CB2, 64, 1}, {0x118A0, 0x118BF, 32, 1}, {0x16E40, 0x16E5F, 32, 1},
    {0x1E900, 0x1E921, 34, 1},
};

constexpr char32_t kCapitalIWithDot = 0x130;  // the one full mapping longer than one code point

// Simple (one-to-one) lower-case mapping of a single code point; any code point no run covers is
// returned as it is.
char32_t simple_lower(char32_t cp) {
  // The runs are sorted and disjoint: the candidate is the last one starting at or before cp.
  auto it = std::upper_bound(std::begin(kLowerRuns), std::end(kLowerRuns), cp,
                             [](char32_t c, const LowerRun& run) { return c < run.first; });
  // cp lies before the first run's start, so no run can cover it.
  if (it == std::begin(kLowerRuns)) return cp;
  const LowerRun& run = *(it - 1);
  // Example with a run {10, 16, delta, 2}: 14 maps, since (14 − 10) % 2 is 0; 13 fails the stride
  // test and 17 lies past last, so both come back unchanged.
  if (cp > run.last || (cp - run.first) % run.stride != 0) return cp;
  return static_cast<char32_t>(static_cast<int32_t>(cp) + run.delta);
}

// Standard UTF-8 encoding in one to four bytes chosen by magnitude; for example, 0xE9 is below
// 0x800 and becomes 0xC0|0x03 = 0xC3 then 0x80|0x29 = 0xA9.
void append_utf8(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    // The lead byte carries the bits above the low six; each continuation byte carries six bits
    // under a 10 prefix.
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    // From 0x10000 up: three bits in the lead byte, then three continuation bytes.
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

// A classification rule: the error type given when any of its texts occurs in the lower-cased
// message.
struct Rule {
  // Fixed at four entries; shorter rules leave the rest as empty views, which classify_error skips
  // so that an empty text never matches everything.
  std::array<std::string_view, 4> texts;
  std::string_view type;
};

// Order matters: the first rule with a matching text decides.
constexpr Rule kRules[] = {
    {{"not logged in", "auth", "token", "expired"}, "auth"},
    {{"dns", "resolve"}, "dns"},
    {{"failed to send", "connect", "timeout", "network"}, "network"},
    {{"mic", "audio input", "no default"}, "mic"},
    {{"too short"}, "recording_short"},
    {{"clipboard"}, "clipboard"},
    {{"paste"}, "paste"},
};

// A token that cannot be read counts as none; an empty one could only be refused.
std::optional<std::string> current_token() {
  // The result has three layers: the read can fail, there may be no token stored, and a stored
  // token may be empty. All three give nullopt here.
  auto token = auth::get_token();
  if (!token || !*token || (*token)->empty()) return std::nullopt;
  return std::move(**token);
}

}  // namespace

// Walks the text one decoded code point at a time. The reserve is only a hint, because lower-case
// forms can take more bytes than the originals.
std::string to_lower_unicode(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t pos = 0; pos < text.size();) {
    auto [cp, len] = qv::decode_utf8(text.substr(pos));
    // Undecodable input: the byte at pos is copied as it stands, then pos advances by the
    // decoder's reported length.
    if (!cp) {
      out += text[pos];
    } else if (*cp == kCapitalIWithDot) {
      append_utf8(out, U'i');
      append_utf8(out, 0x307);
    } else {
      append_utf8(out, simple_lower(*cp));
    }
    pos += len;
  }
  return out;
}

// Lower-cases the message, then checks the rules in order, each rule's texts in order, by plain
// substring search. "Token expired: network down" gives "auth", because that rule comes before
// "network"; a message that matches nothing gives "unknown".
std::string classify_error(std::string_view message) {
  const std::string lower = to_lower_unicode(message);
  for (const auto& rule : kRules)
    for (auto text : rule.texts)
      if (!text.empty() && lower.find(text) != std::string::npos) return std::string(rule.type);
  return "unknown";
}

// The message is kept verbatim alongside its type. os_version is never set here, so report_json
// leaves it out.
ErrorReport build_report(const std::string& message, std::optional<double> duration_seconds, std::string app_mode) {
  ErrorReport report;
  report.error_type = classify_error(message);
  report.error_message = message;
  report.audio_duration_seconds = duration_seconds;
  report.app_version = std::string(kAppVersion);
  report.app_mode = std::move(app_mode);
  return report;
}

// ordered_json keeps members in insertion order, which here is ErrorReport's declaration order.
// The object is then written out by hand rather than with a single dump.
std::string report_json(const ErrorReport& report) {
  nlohmann::ordered_json body;
  body["error_type"] = report.error_type;
  body["error_message"] = report.error_message;
  // JSON has no NaN or infinity; a duration that is neither is no duration.
  if (report.audio_duration_seconds && std::isfinite(*report.audio_duration_seconds))
    body["audio_duration_seconds"] = *report.audio_duration_seconds;
  // Absent optionals add no member at all, rather than a null.
  if (report.app_version) body["app_version"] = *report.app_version;
  if (report.os_version) body["os_version"] = *report.os_version;
  if (report.app_mode) body["app_mode"] = *report.app_mode;
  // Compact, as nlohmann writes it, but numbers in their shortest form.
  std::string text = "{";
  // Each key goes through a json string's dump so that it is quoted and escaped. Float values use
  // json_number_text; everything else uses dump with the replace handler, which writes invalid
  // UTF-8 as U+FFFD instead of throwing.
  for (auto it = body.begin(); it != body.end(); ++it) {
    if (it != body.begin()) text += ',';
    text += nlohmann::ordered_json(it.key()).dump();
    text += ':';
    text += it->is_number_float() ? qv::json_number_text(it->get<double>())
                                  : it->dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
  }
  return text + "}";
}

std::string report_url(std::string_view api_url) { return product::api_endpoint(api_url, product::kTelemetryErrorPath); }

// Assembles the POST: a bearer Authorization header, report_json's text as a JSON body, and
// kReportTimeout as the total limit.
platform::http::Request report_request(const std::string& url, const std::string& token, const ErrorReport& report) {
  platform::http::Request request;
  request.method = "POST";
  request.url = url;
  request.headers.push_back({"Authorization", product::bearer(token)});
  request.body = platform::http::JsonBody{report_json(report)};
  request.timeout = kReportTimeout;
  request.connect_timeout = std::chrono::milliseconds{0};
  // Whatever the service answers is dropped unread.
  request.want_body = [](const platform::http::ResponseHead&) { return false; };
  return request;
}

// Returns at once without sending when no usable token is stored. The completion callback ignores
// both the response and any error, so the caller never learns the outcome.
void report_error(const std::string& message, std::optional<double> duration_seconds) {
  try {
    const auto settings = config::load_settings();
    auto token = current_token();
    if (!token) return;
    // One exchange of the client's own loop: no worker and no thread waits
    // for the service, and whatever it answers is dropped unheard.
    platform::http::send_async(
        report_request(report_url(settings.api_url), *token, build_report(message, duration_seconds, settings.app_mode)),
        [](const std::expected<platform::http::Response, platform::http::Error>&) {});
  } catch (...) {
    // No memory for the request: the report is dropped unnoticed.
  }
}

}  // namespace telemetry
