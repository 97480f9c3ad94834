/*
 * Sends one chat turn and returns the reply text, either to the product's AI chat endpoint with
 * the user's token or straight to the chat-completions server at `openclaw_url`. Each path builds
 * a JSON POST with post_json, sends it through http::send_async, and an outcome function turns the
 * exchange into a qv::Result; the blocking forms wrap the async ones with wait_for. ai_chat_cmd
 * picks the path from the settings, and speak_text_cmd speaks text with `say`.
 */
#include "src/ai_chat.hpp"

#include "base/text.hpp"
#include "platform/http.hpp"
#include "platform/system_command.hpp"
#include "src/auth.hpp"
#include "src/config.hpp"
#include "src/product.hpp"
#include "src/transcribe.hpp"

#include <fmt/format.h>

#include <future>
#include <memory>
#include <thread>
#include <utility>

namespace ai_chat {

namespace http = platform::http;
using nlohmann::json;
using nlohmann::ordered_json;

namespace {

// Text from the page or the settings is UTF-8; anything else is written
// with U+FFFD rather than failing the request.
template <class J>
std::string compact(const J& value) {
  // Indent -1 writes no whitespace, and ensure_ascii false keeps non-ASCII text as raw UTF-8; the
  // replace handler keeps dump from throwing on invalid bytes.
  return value.dump(-1, ' ', false, J::error_handler_t::replace);
}

// The payload must hold a string member `response`; the record's error text on a bad shape is
// passed up unchanged.
std::expected<ChatData, std::string> read_chat_data(const json& value) {
  auto record = transcribe::envelope::Record::open(value, 1);
  if (!record) return std::unexpected(std::move(record.error()));
  auto response = record->required_string(0, "response");
  if (!response) return std::unexpected(std::move(response.error()));
  return ChatData{std::move(*response)};
}

// The reply at choices[0].message.content when it is a string.
std::optional<std::string> first_choice_content(const json& doc) {
  // Each level's type is checked before it is searched, so any other shape yields nullopt rather
  // than a json exception; front() on an empty array would be undefined.
  if (!doc.is_object()) return std::nullopt;
  auto choices = doc.find("choices");
  if (choices == doc.end() || !choices->is_array() || choices->empty()) return std::nullopt;
  const json& first = choices->front();
  if (!first.is_object()) return std::nullopt;
  auto message = first.find("message");
  if (message == first.end() || !message->is_object()) return std::nullopt;
  auto content = message->find("content");
  if (content == message->end() || !content->is_string()) return std::nullopt;
  return content->get<std::string>();
}

// Only what both paths share: method, JSON body, total and connect timeouts, and a
// kMaxResponseBytes cap on the response body; callers add their own headers.
http::Request post_json(std::string url, std::string body, const Timeouts& timeouts) {
  http::Request request;
  request.method = "POST";
  request.url = std::move(url);
  request.body = http::JsonBody{std::move(body)};
  request.timeout = timeouts.total;
  request.connect_timeout = timeouts.connect;
  request.max_body_bytes = kMaxResponseBytes;
  return request;
}

// A failed exchange as the path's send or read message, with the client's
// own text (which may quote the URL) kept only as the cause.
qv::Result<http::Response> exchanged(const std::expected<http::Response, http::Error>& response,
                                     const char* send_failed, const char* read_failed) {
  if (response) return *response;
  qv::Error cause(response.error().message);
  // A Client error means the request could not be built, reported with product::kClientBuildFailed
  // instead of either path's message; a Body error gets the read message, every other kind the
  // send message.
  if (response.error().kind == http::ErrorKind::Client) return qv::fail(std::move(cause), product::kClientBuildFailed);
  return qv::fail(std::move(cause), response.error().kind == http::ErrorKind::Body ? read_failed : send_failed);
}

// One exchange without waiting: `done` hears what `outcome` makes of it on
// the HTTP client's thread (on the calling thread when nothing was sent).
template <class Outcome>
void exchange_async(http::Request request, Outcome outcome, Reply done) {
  http::send_async(std::move(request), [outcome = std::move(outcome), done = std::move(done)](
                                           const std::expected<http::Response, http::Error>& response) {
    done(outcome(response));
  });
}

// An answer given through a callback, waited for (the blocking forms).
template <class T>
T wait_for(const std::function<void(std::function<void(T)>)>& start) {
  // The promise is shared so it lives as long as any copy of the callback. `start` must call its
  // callback exactly once: a second call makes set_value throw, and none leaves get() waiting
  // forever.
  auto answer = std::make_shared<std::promise<T>>();
  auto future = answer->get_future();
  start([answer](T value) { answer->set_value(std::move(value)); });
  return future.get();
}

std::string peer_text(std::string_view body) { return qv::clip_peer_text(body, kMaxQuotedChars); }

}  // namespace

// Either form is accepted: a two-element array [role, content], or an object with string members
// `role` and `content`, others ignored. ["user", "hi"] gives role "user", content "hi"; ["user"]
// fails as "a chat message array of 1 values where 2 are needed".
std::expected<ChatMessage, std::string> read_chat_message(const ordered_json& value) {
  if (value.is_array()) {
    if (value.size() != 2)
      return std::unexpected(fmt::format("a chat message array of {} values where 2 are needed", value.size()));
    if (!value[0].is_string()) return std::unexpected("`role`: expected a string");
    if (!value[1].is_string()) return std::unexpected("`content`: expected a string");
    return ChatMessage{value[0].get<std::string>(), value[1].get<std::string>()};
  }
  if (!value.is_object()) return std::unexpected("expected a chat message object");
  ChatMessage out;
  // `role` is checked first, so an object lacking both reports `role`; each pair points into
  // `out`, filled in place.
  for (auto [key, field] : {std::pair{"role", &out.role}, std::pair{"content", &out.content}}) {
    auto it = value.find(key);
    if (it == value.end()) return std::unexpected(fmt::format("missing member `{}`", key));
    if (!it->is_string()) return std::unexpected(fmt::format("`{}`: expected a string", key));
    *field = it->get<std::string>();
  }
  return out;
}

std::string chat_request_json(const ChatRequest& request) {
  // ordered_json keeps insertion order: message, history, then only the optional fields that are
  // set; an empty history still goes out as []. A message "hi" with only a system prompt gives
  // {"message":"hi","history":[],"system_prompt":...}.
  ordered_json body = ordered_json::object();
  body["message"] = request.message;
  ordered_json history = ordered_json::array();
  for (const ChatMessage& m : request.history) {
    ordered_json turn = ordered_json::object();
    turn["role"] = m.role;
    turn["content"] = m.content;
    history.push_back(std::move(turn));
  }
  body["history"] = std::move(history);
  if (request.system_prompt) body["system_prompt"] = *request.system_prompt;
  if (request.openclaw_url) body["openclaw_url"] = *request.openclaw_url;
  if (request.openclaw_token) body["openclaw_token"] = *request.openclaw_token;
  if (request.openclaw_agent_id) body["openclaw_agent_id"] = *request.openclaw_agent_id;
  return compact(body);
}

std::string openclaw_request_json(std::string_view agent_id, std::string_view message,
                                  const std::vector<ChatMessage>& history,
                                  const std::optional<std::string>& system_prompt) {
  // A plain (sorted) map: the keys go out in alphabetical order.
  json messages = json::array();
  auto add = [&](std::string_view role, std::string_view content) {
    messages.push_back(json{{"role", role}, {"content", content}});
  };
  // A system message first (kDefaultSystemPrompt when none is given), the history in its order,
  // the new user message last.
  add("system", system_prompt ? std::string_view(*system_prompt) : kDefaultSystemPrompt);
  for (const ChatMessage& m : history) add(m.role, m.content);
  add("user", message);
  json body = json::object();
  body["messages"] = std::move(messages);
  // An empty agent id asks for model "default"; an id such as "main" becomes "openclaw:main".
  body["model"] = agent_id.empty() ? std::string("default") : fmt::format("openclaw:{}", agent_id);
  body["stream"] = false;
  return compact(body);
}

namespace {

http::Request openclaw_request(std::string_view openclaw_url, std::string_view openclaw_token,
                               std::string_view agent_id, std::string_view message,
                               const std::vector<ChatMessage>& history,
                               const std::optional<std::string>& system_prompt, const Timeouts& timeouts) {
  std::string_view base = openclaw_url;
  while (base.ends_with('/')) base.remove_suffix(1);
  http::Request request = post_json(fmt::format("{}{}", base, kCompletionsPath),
                                    openclaw_request_json(agent_id, message, history, system_prompt), timeouts);
  request.headers.push_back({"Content-Type", "application/json"});
  // The Authorization and agent-id headers go out only for non-empty values, so an unset token or
  // agent sends neither.
  if (!openclaw_token.empty()) request.headers.push_back({"Authorization", product::bearer(openclaw_token)});
  if (!agent_id.empty()) request.headers.push_back({std::string(kAgentIdHeader), std::string(agent_id)});
  return request;
}

// A response that is not ok fails with its status text and clipped body; otherwise the body must
// parse as JSON and hold a string at choices[0].message.content, which is the reply.
qv::Result<std::string> openclaw_outcome(const std::expected<http::Response, http::Error>& exchange) {
  auto response = exchanged(exchange, "Failed to send request to OpenClaw", "Failed to read OpenClaw response");
  if (!response) return std::unexpected(std::move(response.error()));
  const std::string body = response->text();
  if (!response->ok())
    return qv::fail(fmt::format("OpenClaw request failed ({}): {}", http::status_text(response->status), peer_text(body)));
  auto doc = transcribe::envelope::parse_body(body);
  if (!doc) return qv::fail(qv::Error(doc.error()), "Failed to parse OpenClaw response JSON");
  auto content = first_choice_content(*doc);
  if (!content) return qv::fail("OpenClaw response missing choices[0].message.content");
  return std::move(*content);
}

http::Request product_request(std::string_view api_url, std::string_view token, std::string_view message,
                              const std::vector<ChatMessage>& history,
                              const std::optional<std::string>& system_prompt,
                              const std::optional<std::string>& openclaw_url,
                              const std::optional<std::string>& openclaw_token,
                              const std::optional<std::string>& openclaw_agent_id, const Timeouts& timeouts) {
  ChatRequest chat{std::string(message), history, system_prompt, openclaw_url, openclaw_token, openclaw_agent_id};
  http::Request request =
      post_json(product::api_endpoint(api_url, product::kAiChatPath), chat_request_json(chat), timeouts);
  // Unlike the direct path, the bearer header is always sent; ai_chat_cmd reaches this path only
  // with a token in hand.
  request.headers.push_back({"Authorization", product::bearer(token)});
  request.headers.push_back({"Content-Type", "application/json"});
  return request;
}

qv::Result<std::string> product_outcome(const std::expected<http::Response, http::Error>& exchange) {
  auto response = exchanged(exchange, "Failed to send AI chat request", "Failed to read AI chat response body");
  if (!response) return std::unexpected(std::move(response.error()));
  const int status = response->status;
  const std::string body = response->text();
  if (!response->ok()) {
    // A failure status is reported from the error envelope when the body parses as one and holds
    // an error: its code (or the status) and its message (or a default). Otherwise the raw body is
    // quoted with the status.
    if (auto envelope = transcribe::read_error_response(body); envelope && envelope->error) {
      return qv::fail(fmt::format("AI chat failed ({}): {}",
                                  peer_text(transcribe::error_code_or_status(envelope->error->code, status)),
                                  peer_text(transcribe::error_message_or_default(envelope->error->message))));
    }
    return qv::fail(fmt::format("AI chat request failed with status {}: {}", http::status_text(status), peer_text(body)));
  }
  // A success status still needs a body that parses as the envelope, with success true and a data
  // member, checked in that order, before data.response is returned.
  auto envelope = transcribe::read_success_response<ChatData>(body, read_chat_data);
  if (!envelope) return qv::fail(qv::Error(envelope.error()), "Failed to parse AI chat response JSON");
  if (!envelope->success) return qv::fail("API returned success=false");
  if (!envelope->data) return qv::fail("AI chat response missing data field");
  return std::move(envelope->data->response);
}

}  // namespace

void ai_chat_openclaw_direct_async(std::string_view openclaw_url, std::string_view openclaw_token,
                                   std::string_view agent_id, std::string_view message,
                                   const std::vector<ChatMessage>& history,
                                   const std::optional<std::string>& system_prompt, const Timeouts& timeouts,
                                   Reply done) {
  // The views are read only while the request is built, before this returns, so they need to live
  // only for the call; the reply reaches `done` on the HTTP client's thread.
  exchange_async(openclaw_request(openclaw_url, openclaw_token, agent_id, message, history, system_prompt, timeouts),
                 openclaw_outcome, std::move(done));
}

void ai_chat_async(std::string_view api_url, std::string_view token, std::string_view message,
                   const std::vector<ChatMessage>& history, const std::optional<std::string>& system_prompt,
                   const std::optional<std::string>& openclaw_url, const std::optional<std::string>& openclaw_token,
                   const std::optional<std::string>& openclaw_agent_id, const Timeouts& timeouts, Reply done) {
  exchange_async(product_request(api_url, token, message, history, system_prompt, openclaw_url, openclaw_token,
                                 openclaw_agent_id, timeouts),
                 product_outcome, std::move(done));
}

qv::Result<std::string> ai_chat_openclaw_direct(std::string_view openclaw_url, std::string_view openclaw_token,
                                                std::string_view agent_id, std::string_view message,
                                                const std::vector<ChatMessage>& history,
                                                const std::optional<std::string>& system_prompt,
                                                const Timeouts& timeouts) {
  return wait_for<qv::Result<std::string>>([&](Reply done) {
    ai_chat_openclaw_direct_async(openclaw_url, openclaw_token, agent_id, message, history, system_prompt, timeouts,
                                  std::move(done));
  });
}

qv::Result<std::string> ai_chat(std::string_view api_url, std::string_view token, std::string_view message,
                                const std::vector<ChatMessage>& history,
                                const std::optional<std::string>& system_prompt,
                                const std::optional<std::string>& openclaw_url,
                                const std::optional<std::string>& openclaw_token,
                                const std::optional<std::string>& openclaw_agent_id, const Timeouts& timeouts) {
  return wait_for<qv::Result<std::string>>([&](Reply done) {
    ai_chat_async(api_url, token, message, history, system_prompt, openclaw_url, openclaw_token, openclaw_agent_id,
                  timeouts, std::move(done));
  });
}

void ai_chat_cmd(std::string message, std::vector<ChatMessage> history, std::optional<std::string> system_prompt,
                 Answer done) {
  // Adapts the Result reply to the Answer callback, keeping only the error's message text.
  Reply reply = [done = std::move(done)](qv::Result<std::string> text) {
    if (!text) return done(std::unexpected(text.error().message()));
    done(std::move(*text));
  };
  // Settings are loaded on every call; a non-empty openclaw_url alone picks the direct path, with
  // its own token, agent id and default Timeouts, and the user's token is never read.
  const config::Settings settings = config::load_settings();
  if (!settings.openclaw_url.empty()) {
    return ai_chat_openclaw_direct_async(settings.openclaw_url, settings.openclaw_token, settings.openclaw_agent_id,
                                         message, history, system_prompt, Timeouts{}, std::move(reply));
  }
  auto token = auth::get_token();
  // get_token yields an error, no token, or a token; the first two end the call through `reply`,
  // with its error or kNoTokenMessage, before any request.
  if (!token) return reply(std::unexpected(std::move(token.error())));
  if (!*token) return reply(qv::fail(std::string(transcribe::kNoTokenMessage)));
  // No openclaw fields are passed here, so the body carries only message, history and any system
  // prompt.
  ai_chat_async(settings.api_url, **token, message, history, system_prompt, std::nullopt, std::nullopt, std::nullopt,
                Timeouts{}, std::move(reply));
}

std::expected<std::string, std::string> ai_chat_cmd(std::string message, std::vector<ChatMessage> history,
                                                    std::optional<std::string> system_prompt) {
  return wait_for<std::expected<std::string, std::string>>([&](Answer done) {
    ai_chat_cmd(std::move(message), std::move(history), std::move(system_prompt), std::move(done));
  });
}

void speak_text_cmd(std::string text, std::optional<std::string> voice) {
  // The text travels as one argument after "-v" and the voice (kDefaultVoice when none is given),
  // with no shell between; system_command maps `say` to this machine's counterpart.
  std::vector<std::string> args{"-v", voice ? std::move(*voice) : std::string(kDefaultVoice), std::move(text)};
  // A thread of its own rather than a runtime worker: the speech may last
  // minutes, and a worker held that long would stall other commands.
  try {
    // The lambda is mutable so the args it owns can be moved into run; whatever run returns, even
    // a failure to start, is discarded.
    std::thread([args = std::move(args)]() mutable { (void)platform::system_command::run("say", std::move(args)); })
        .detach();
  } catch (const std::system_error&) {
    // The caller learns nothing about the speech, not even that it never began.
  }
}

}  // namespace ai_chat
