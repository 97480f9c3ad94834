#pragma once
// Error reports to the product service: fire-and-forget. The caller pays
// for a settings load and a token read, never for network time, and never
// learns the outcome; nothing is logged, retried or stored.

#include "platform/http.hpp"

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

namespace telemetry {

// The application version reported; equals the application definition's.
inline constexpr std::string_view kAppVersion = "1.0.5";
inline constexpr std::chrono::seconds kReportTimeout{5};

// The JSON body of a report, members in this order; absent ones are left out.
struct ErrorReport {
  std::string error_type;
  std::string error_message;
  std::optional<double> audio_duration_seconds;
  std::optional<std::string> app_version;
  std::optional<std::string> os_version;
  std::optional<std::string> app_mode;
};

// any thread. Sends a report of `message` (with the recording's duration in
// seconds when known) when a token is stored; returns at once. The request
// is an exchange of the HTTP client's own loop, so no runtime worker and no
// thread of the caller waits for the service.
void report_error(const std::string& message, std::optional<double> duration_seconds);

// The steps of a report, for tests and callers that need them. any thread.

// "auth", "dns", "network", "mic", "recording_short", "clipboard", "paste"
// or "unknown": the first rule whose text occurs in the lower-cased message.
std::string classify_error(std::string_view message);

// Unicode full lower-case mapping of UTF-8 text (every plane); bytes that
// are not UTF-8 pass through unchanged.
std::string to_lower_unicode(std::string_view text);

// The report for `message`, with the version text and the given mode.
ErrorReport build_report(const std::string& message, std::optional<double> duration_seconds, std::string app_mode);

// Compact JSON, members in order, absent ones (and a non-finite duration)
// left out; text that is not UTF-8 is written with U+FFFD in its place.
std::string report_json(const ErrorReport& report);

// `api_url` without trailing "/", followed by "/api/telemetry/error".
std::string report_url(std::string_view api_url);

// The POST: bearer token, JSON body, 5 s total timeout, no separate connect
// timeout, the response body not read.
platform::http::Request report_request(const std::string& url, const std::string& token, const ErrorReport& report);

}  // namespace telemetry
