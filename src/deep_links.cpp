/*
 * Turns sign-in deep links into a stored token and an event. handle_deep_link checks and converts
 * the whole payload before acting on any URL, then passes each sign-in URL to
 * extract_token_from_url, saves the token through auth::save_token and emits the outcome.
 * register_deep_link_handler attaches that handler to the deep-link event for the process's life.
 * The remaining functions open web pages or show the chat panel.
 */
#include "src/deep_links.hpp"

#include "base/diag.hpp"
#include "framework/deep_link.hpp"
#include "platform/process.hpp"
#include "platform/url.hpp"
#include "src/app_ref.hpp"
#include "src/auth.hpp"
#include "src/product.hpp"
#include "src/windows.hpp"

#include <fmt/format.h>

#include <vector>

namespace lib {

namespace {

// The 16 characters every sign-in link begins with.
std::string sign_in_prefix() {
  return fmt::format("{}://{}", product::kDeepLinkScheme, product::kDeepLinkAuthHost);
}

}  // namespace

std::optional<std::string> extract_token_from_url(std::string_view url) {
  auto q = url.find('?');
  if (q == std::string_view::npos) return std::nullopt;
  std::string_view query = url.substr(q + 1);
  query = query.substr(0, query.find('?'));
  size_t start = 0;
  for (;;) {
    size_t amp = query.find('&', start);
    // With no further '&', the pair runs to the end of the query.
    std::string_view pair = query.substr(start, amp == std::string_view::npos ? std::string_view::npos : amp - start);
    auto eq = pair.find('=');
    if (eq == std::string_view::npos) return std::nullopt;  // the search ends at a pair without '='
    // The first pair whose key matches exactly wins, and its value keeps any later '=':
    // "token=a=b" yields "a=b".
    if (pair.substr(0, eq) == product::kDeepLinkTokenParam) return std::string(pair.substr(eq + 1));
    if (amp == std::string_view::npos) return std::nullopt;
    start = amp + 1;
  }
}

void handle_deep_link(fw::AppHandle app, const fw::Json& payload) {
  if (!payload.is_array()) return;
  std::vector<std::string> urls;
  for (const auto& element : payload) {
    // Returning here, not skipping, means one bad element discards the whole payload before any
    // token is saved.
    if (!element.is_string()) return;
    auto url = platform::url::written_back(element.get_ref<const std::string&>());
    if (!url) return;
    urls.push_back(std::move(*url));
  }
  const std::string prefix = sign_in_prefix();
  for (const auto& url : urls) {
    if (!url.starts_with(prefix)) continue;
    auto token = extract_token_from_url(url);
    if (!token) continue;
    if (auto saved = auth::save_token(*token); !saved) {
      qv::eprintln("Failed to save auth token: {}", saved.error().message());
      (void)app.emit("transcription-error", fmt::format("Failed to save token: {}", saved.error().message()));
      // A failed save skips only this link; later sign-in links in the same payload are still
      // tried.
      continue;
    }
    (void)app.emit("auth-token-received", *token);
  }
}

void register_deep_link_handler(fw::AppHandle app) {
  app.listen(std::string(fw::deep_link_event),
             weak_listener(app, [](fw::AppHandle a, const fw::Event& e) { handle_deep_link(a, e.payload); }));
}

void open_website() { (void)platform::process::open_url(product::website_url()); }
void open_sign_in_page() { (void)platform::process::open_url(product::sign_in_url()); }

void on_float_chat_clicked(fw::AppHandle app) {
  // A panel made now cannot hear the event below: its page asks for the chat.
  show_main_panel(app, kMainChatPage);
  (void)app.emit("open-chat-view");
}

}  // namespace lib
