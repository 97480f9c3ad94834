#pragma once
// The sign-in token: kept in the Keychain (service kAppIdentifier, account
// "jwt_token"), with a marker file ".auth_marker" beside the settings saying
// that a token was saved on this machine. The token is never parsed,
// trimmed or cached here. And the account request, GET /api/auth/me.

#include "base/error.hpp"
#include "src/config.hpp"

#include <nlohmann/json.hpp>

#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace auth {

inline constexpr std::string_view kKeychainService = config::kAppIdentifier;
inline constexpr std::string_view kKeychainAccount = "jwt_token";
inline constexpr std::string_view kMarkerFileName = ".auth_marker";

// ".auth_marker" in the application folder; "Could not determine config
// directory" without a home folder. Creates nothing.
qv::Result<std::filesystem::path> auth_marker_path();

// Stores the token's bytes (replacing any earlier token), then writes the
// marker (a marker failure is ignored). "Failed to save token to macOS
// Keychain" when the Keychain refuses. Overlapping saves run one at a time,
// so none fails because of another.
qv::Result<void> save_token(std::string_view token);

// The stored token exactly as saved; nullopt when none can be read (also
// when the Keychain is absent or locked). "Token in Keychain is not valid
// UTF-8" for data that is not text.
qv::Result<std::optional<std::string>> get_token();

// Removes the marker and the Keychain item; always succeeds.
void delete_token();

// Whether something exists at the marker's path.
bool has_auth_marker();

// The signed-in user's account, as the service names its keys.
struct UserInfo {
  std::string email;
  std::string subscription_plan;  // "subscriptionPlan"
  bool operator==(const UserInfo&) const = default;
};

// The body of a successful account answer. `success` is read, not used.
struct MeResponse {
  bool success = false;
  std::optional<UserInfo> data;
};

// Strict: `success` required; `data` a UserInfo, null or absent; exact keys,
// unknown keys skipped, a key given twice refused.
std::expected<MeResponse, std::string> parse_me_response(std::string_view body);

// One GET of {api_url without trailing "/"}/api/auth/me with the bearer
// token, 10 s for the whole exchange, redirects not followed. Errors: "Token
// in Keychain is not valid UTF-8", "Not logged in", "Failed to reach API",
// "API returned status {}", "Failed to parse /me response", "Missing data in
// /me response". Blocks.
qv::Result<UserInfo> fetch_user_info();
// The same without waiting: `done` hears the outcome on the HTTP client's
// own thread (on the calling thread when nothing could be sent).
void fetch_user_info_async(std::function<void(qv::Result<UserInfo>)> done);

// {"email": ..., "subscriptionPlan": ...}, in this order.
nlohmann::ordered_json user_info_to_json(const UserInfo& info);

// Command bodies: the outermost message of a failure.
std::expected<void, std::string> save_auth_token(const std::string& token);
std::expected<std::optional<std::string>, std::string> get_auth_token();
std::expected<bool, std::string> has_auth_token_marker();
std::expected<void, std::string> logout();
std::expected<UserInfo, std::string> get_user_info();
// The body as the command table runs it: answers through `done`, no worker waits.
void get_user_info(std::function<void(std::expected<UserInfo, std::string>)> done);

}  // namespace auth
