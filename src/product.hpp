#pragma once
// The product service and the product web site: the one place that names
// their paths and pages. The default service URL and the site's root are
// build settings (QV_API_URL, QV_WEB_URL).

#include <cstddef>
#include <string>
#include <string_view>

namespace product {

// The service's base URL as the build fixed it (the default `api_url`).
inline constexpr std::string_view kDefaultApiUrl = QV_API_URL;
// The web site's root URL as the build fixed it.
inline constexpr std::string_view kWebsiteUrl = QV_WEB_URL;

// Product service requests, each relative to the API base.
inline constexpr std::string_view kAuthMePath = "/api/auth/me";                 // GET
inline constexpr std::string_view kTranscribePath = "/api/transcribe";          // POST, multipart
inline constexpr std::string_view kTelemetryErrorPath = "/api/telemetry/error";  // POST, JSON
inline constexpr std::string_view kAiChatPath = "/api/ai/chat";                 // POST, JSON
inline constexpr std::string_view kAgentsRoutePath = "/api/agents/route";       // POST, JSON (web UI)
inline constexpr std::string_view kAgentsRunPath = "/api/agents/run";           // POST, JSON (web UI)

// The most of a service answer's body that is read: far beyond any real
// answer, so a misbehaving service cannot exhaust memory.
inline constexpr std::size_t kMaxAnswerBytes = 16u << 20;

// The failure of the transcription and chat calls when no HTTP client can
// be created for them.
inline constexpr const char* kClientBuildFailed = "Failed to build HTTP client";

// Web site pages, relative to the site's root.
inline constexpr std::string_view kSignInPage = "/auth/desktop-callback";

// The deep link through which the site hands the token back:
// quorvelin://auth?...&token=...
inline constexpr std::string_view kDeepLinkScheme = "quorvelin";
inline constexpr std::string_view kDeepLinkAuthHost = "auth";
inline constexpr std::string_view kDeepLinkTokenParam = "token";

// `api_url` with every trailing "/" removed (none is added).
std::string api_base(std::string_view api_url);
// The API base followed by `path`, for example api_endpoint(url, kAuthMePath).
std::string api_endpoint(std::string_view api_url, std::string_view path);
// The value of the `Authorization` header: "Bearer " and the token as stored.
std::string bearer(std::string_view token);

// The site's root URL, as opened by "Visit Website".
std::string website_url();
// The sign-in page: the site's root followed by kSignInPage.
std::string sign_in_url();

}  // namespace product
