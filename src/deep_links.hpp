#pragma once
// Sign-in through the browser: the deep-link handler that takes the token
// from a "quorvelin://auth?...token=..." link, stores it and announces it,
// and the shell's two web-site links.

#include "framework/app.hpp"

#include <optional>
#include <string>
#include <string_view>

namespace lib {

// any thread. The value of the query parameter `token` of `url`, unchanged
// (no decoding, no trimming); nullopt when the query has no such pair or a
// pair before it has no '='.
std::optional<std::string> extract_token_from_url(std::string_view url);

// The listener of "deep-link://new-url": a payload that is not an array of
// URLs (platform::url::written_back) is ignored whole, so is one that holds
// a single element that is not a URL; each sign-in link (its written-back
// form) has its token saved, then
// "auth-token-received" (or "transcription-error" when saving failed) is
// emitted. The token is never written anywhere else. Caller's thread.
void handle_deep_link(fw::AppHandle app, const fw::Json& payload);
// main thread. Registers handle_deep_link for the rest of the process.
void register_deep_link_handler(fw::AppHandle app);

// any thread. Opens the product web site's root (or the sign-in page) in
// the browser; not waited for, a failure to start is ignored.
void open_website();
void open_sign_in_page();

// The float button's chat click: the main panel, then "open-chat-view".
void on_float_chat_clicked(fw::AppHandle app);

}  // namespace lib
