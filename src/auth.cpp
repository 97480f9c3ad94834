/*
 * Stores the sign-in token in the Keychain, keeps a marker file in the settings folder, and
 * fetches the signed-in user's account over HTTP. save_token and delete_token take one shared
 * mutex, so a save's add-then-update and a logout's removal never interleave; get_token reads
 * without it. fetch_user_info builds its request from the stored token and the loaded settings
 * (user_info_request), sends it, and turns the reply or transport error into one message
 * (user_info_outcome). The async variant reuses both halves. The std::expected wrappers at the end
 * reduce each qv error to its outermost message for the command table.
 */
#include "src/auth.hpp"

#include "platform/http.hpp"
#include "platform/keychain.hpp"
#include "src/product.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <mutex>
#include <span>

namespace auth {

namespace fs = std::filesystem;
namespace keychain = platform::keychain;
namespace http = platform::http;

namespace {

// Saves (and the delete of a logout) run one at a time: otherwise a logout
// could remove the item between a save's add and its replace.
std::mutex& store_mutex() {
  // A function-local static is built once, on first use, and its initialisation is thread-safe, so
  // every caller locks the same mutex.
  static std::mutex mu;
  return mu;
}

void write_marker() {
  auto path = auth_marker_path();
  if (!path) return;
  // The marker lives in the settings folder; create it the same way.
  if (!config::ensure_config_dir()) return;
  // O_NOFOLLOW makes the open fail when the marker path is a symbolic link, so nothing is written
  // through a link; the mode is further reduced by the umask.
  int fd = ::open(path->c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0666);
  if (fd < 0) return;
  // Only EINTR is retried; any other write failure is dropped, and the file still exists, which is
  // all has_auth_marker checks.
  while (::write(fd, "1", 1) < 0 && errno == EINTR) {
  }
  ::close(fd);
}

}  // namespace

qv::Result<fs::path> auth_marker_path() {
  auto dir = config::config_dir();
  // A missing config folder passes config_dir's error through unchanged.
  if (!dir) return dir;
  return *dir / kMarkerFileName;
}

qv::Result<void> save_token(std::string_view token) {
  {
    std::lock_guard lock(store_mutex());
    // No delete first: the item is replaced in place, so a save that fails
    // (a locked keyring, the time bound) leaves the previous token stored.
    keychain::Status added = keychain::add_password(kKeychainService, kKeychainAccount, token);
    // Duplicate means an item already exists for this service and account, so it is overwritten
    // instead.
    if (added == keychain::Status::Duplicate)
      added = keychain::update_password(kKeychainService, kKeychainAccount, token);
    if (added != keychain::Status::Ok) return qv::fail("Failed to save token to macOS Keychain");
    // Written while the lock is still held, so a concurrent delete_token runs wholly before or
    // after the Keychain write and the marker write together.
    write_marker();
  }
  return {};
}

qv::Result<std::optional<std::string>> get_token() {
  auto data = keychain::get_password(kKeychainService, kKeychainAccount);
  // An absent item and an unreadable Keychain both read as "no token" here.
  if (!data) return std::optional<std::string>{};
  if (!config::is_valid_utf8(*data)) return qv::fail("Token in Keychain is not valid UTF-8");
  return std::optional<std::string>(std::move(*data));
}

void delete_token() {
  std::lock_guard lock(store_mutex());
  // The marker goes first, under the same lock as saves; the Keychain's status is discarded, so
  // delete_token reports nothing.
  if (auto path = auth_marker_path()) ::unlink(path->c_str());
  (void)keychain::delete_password(kKeychainService, kKeychainAccount);
}

bool has_auth_marker() {
  auto path = auth_marker_path();
  if (!path) return false;
  std::error_code ec;
  // The error_code overload turns a failed check into false instead of throwing.
  return fs::exists(*path, ec);
}

// ---------------------------------------------------------------------------

std::expected<MeResponse, std::string> parse_me_response(std::string_view body) {
  // Only "success" and "data" are kept at the top, and only "email" and "subscriptionPlan" inside
  // "data"; for {"success":true,"x":1} the "x" is skipped unread, so its type or repetition never
  // causes a refusal.
  static const config::KeepKey keep = [](std::span<const std::string> path, std::string_view key) {
    if (path.empty()) return key == "success" || key == "data";
    if (path.size() == 1 && path[0] == "data") return key == "email" || key == "subscriptionPlan";
    return true;
  };
  auto doc = config::parse_strict_json(body, keep);
  if (!doc) return std::unexpected(std::move(doc.error()));
  if (!doc->is_object()) return std::unexpected("expected an object");
  MeResponse me;
  auto success = doc->find("success");
  if (success == doc->end()) return std::unexpected("missing field `success`");
  if (!success->is_boolean()) return std::unexpected("invalid type for `success`: expected a boolean");
  me.success = success->get<bool>();
  auto data = doc->find("data");
  // Null or absent data still succeeds with data empty; user_info_outcome turns that into "Missing
  // data in /me response".
  if (data == doc->end() || data->is_null()) return me;
  if (!data->is_object()) return std::unexpected("invalid type for `data`: expected an object");
  UserInfo info;
  // Each required field is written through its pointer; the first missing or non-string one ends
  // the parse with its message.
  for (auto [key, out] : {std::pair<const char*, std::string*>{"email", &info.email},
                          std::pair<const char*, std::string*>{"subscriptionPlan", &info.subscription_plan}}) {
    auto it = data->find(key);
    if (it == data->end()) return std::unexpected(std::string("missing field `") + key + "`");
    if (!it->is_string()) return std::unexpected(std::string("invalid type for `") + key + "`: expected a string");
    *out = it->get<std::string>();
  }
  me.data = std::move(info);
  return me;
}

namespace {

// The request of the signed-in user, or the failure before anything is sent.
qv::Result<http::Request> user_info_request() {
  auto token = get_token();
  if (!token) return std::unexpected(std::move(token.error()));
  if (!*token) return qv::fail("Not logged in");

  const config::Settings settings = config::load_settings();
  http::Request request;
  request.method = "GET";
  request.url = product::api_endpoint(settings.api_url, product::kAuthMePath);
  request.headers = {{"Authorization", product::bearer(**token)}};
  request.timeout = std::chrono::seconds(10);  // connecting until the body is read
  request.max_body_bytes = product::kMaxAnswerBytes;  // a misbehaving service cannot exhaust memory
  // A refusal's body is not read; redirects stay off, so the bearer token
  // never travels to another host.
  request.want_body = [](const http::ResponseHead& head) { return head.status >= 200 && head.status <= 299; };
  return request;
}

qv::Result<UserInfo> user_info_outcome(const std::expected<http::Response, http::Error>& response) {
  if (!response) {
    const http::Error& e = response.error();
    qv::Error cause(e.message);
    // For a non-2xx head, want_body refused the body, so the status is what gets reported; a 401,
    // for example, becomes "API returned status " plus status_text(401).
    if (e.kind == http::ErrorKind::Body && e.head && !(e.head->status >= 200 && e.head->status <= 299))
      return qv::fail(cause, "API returned status " + http::status_text(e.head->status));
    // A Body error after a 2xx head is reported as a parse failure; every other kind of error
    // counts as the API being unreachable.
    if (e.kind == http::ErrorKind::Body) return qv::fail(cause, "Failed to parse /me response");
    return qv::fail(cause, "Failed to reach API");
  }
  if (!response->ok()) return qv::fail("API returned status " + response->status_text());

  auto me = parse_me_response(response->body);
  if (!me) return qv::fail(qv::Error(me.error()), "Failed to parse /me response");
  if (!me->data) return qv::fail("Missing data in /me response");
  return std::move(*me->data);
}

}  // namespace

qv::Result<UserInfo> fetch_user_info() {
  auto request = user_info_request();
  if (!request) return std::unexpected(std::move(request.error()));
  return user_info_outcome(http::send(*request));
}

void fetch_user_info_async(std::function<void(qv::Result<UserInfo>)> done) {
  auto request = user_info_request();
  // A missing or unreadable token is reported synchronously, and nothing is sent.
  if (!request) return done(std::unexpected(std::move(request.error())));
  http::send_async(std::move(*request),
                   [done = std::move(done)](const std::expected<http::Response, http::Error>& response) {
                     done(user_info_outcome(response));
                   });
}

nlohmann::ordered_json user_info_to_json(const UserInfo& info) {
  // ordered_json keeps insertion order, so "email" always precedes "subscriptionPlan".
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  j["email"] = info.email;
  j["subscriptionPlan"] = info.subscription_plan;
  return j;
}

// ---------------------------------------------------------------------------

std::expected<void, std::string> save_auth_token(const std::string& token) {
  auto saved = save_token(token);
  if (!saved) return std::unexpected(saved.error().message());
  return {};
}

std::expected<std::optional<std::string>, std::string> get_auth_token() {
  auto token = get_token();
  if (!token) return std::unexpected(token.error().message());
  return std::move(*token);
}

// The bool converts implicitly into the expected, so this never reports an error.
std::expected<bool, std::string> has_auth_token_marker() { return has_auth_marker(); }

std::expected<void, std::string> logout() {
  // delete_token cannot fail, so logout always answers success.
  delete_token();
  return {};
}

std::expected<UserInfo, std::string> get_user_info() {
  auto info = fetch_user_info();
  if (!info) return std::unexpected(info.error().message());
  return std::move(*info);
}

void get_user_info(std::function<void(std::expected<UserInfo, std::string>)> done) {
  // done is moved into the lambda and receives only the outermost message of a failure.
  fetch_user_info_async([done = std::move(done)](qv::Result<UserInfo> info) {
    if (!info) return done(std::unexpected(info.error().message()));
    done(std::move(*info));
  });
}

}  // namespace auth
