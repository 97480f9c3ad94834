#pragma once
// The AI chat client: one chat turn for the web interface, answered either
// by a self-hosted OpenClaw gateway (when `openclaw_url` is set) or by the
// product service's chat endpoint with the signed-in user's token; and the
// speech command, which reads a text aloud with the system's `say`.
//
// Nothing is kept between calls; nothing is emitted, logged or reported.
// Tokens travel only in request headers, never in a message.

#include "base/error.hpp"

#include <nlohmann/json.hpp>

#include <chrono>
#include <cstddef>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace ai_chat {

// One chat turn, passed on unchanged.
struct ChatMessage {
  std::string role;
  std::string content;
  bool operator==(const ChatMessage&) const = default;
};

// The product service's request body. Absent optional fields are left out.
struct ChatRequest {
  std::string message;
  std::vector<ChatMessage> history;
  std::optional<std::string> system_prompt;
  std::optional<std::string> openclaw_url;
  std::optional<std::string> openclaw_token;
  std::optional<std::string> openclaw_agent_id;
};

// The payload of a successful product-service reply.
struct ChatData {
  std::string response;
  bool operator==(const ChatData&) const = default;
};

// Used on the gateway path when the caller gives no system prompt.
inline constexpr std::string_view kDefaultSystemPrompt =
    "You are a helpful AI assistant accessible via voice. Keep responses concise and conversational since they may "
    "be read aloud. Be direct and helpful.";
inline constexpr std::string_view kCompletionsPath = "/v1/chat/completions";
inline constexpr std::string_view kAgentIdHeader = "x-openclaw-agent-id";
inline constexpr std::string_view kDefaultVoice = "Samantha";

// Both paths' limits. The defaults are the product's; tests shorten them.
struct Timeouts {
  std::chrono::milliseconds total{60'000};
  std::chrono::milliseconds connect{10'000};
};

// A reply body is read up to this size; beyond it the body is unreadable.
inline constexpr std::size_t kMaxResponseBytes = 16u << 20;
// Peer text quoted in a message is cut to this many characters.
inline constexpr std::size_t kMaxQuotedChars = 1000;

// any thread. One history element: an object whose "role" and "content" are
// both strings (other members ignored), or an array of exactly those two
// strings. The reason for a refusal names the member.
std::expected<ChatMessage, std::string> read_chat_message(const nlohmann::ordered_json& value);

// any thread. The product request as compact JSON: "message", "history"
// (each turn "role" then "content"), then each optional field when present.
std::string chat_request_json(const ChatRequest& request);

// any thread. The gateway request as compact JSON with sorted keys:
// "messages" (system, the history, the new user message), "model", "stream".
std::string openclaw_request_json(std::string_view agent_id, std::string_view message,
                                  const std::vector<ChatMessage>& history,
                                  const std::optional<std::string>& system_prompt);

// How the exchanges below answer: the reply, or the failed step's error.
using Reply = std::function<void(qv::Result<std::string>)>;

// any thread. One turn through the gateway at `openclaw_url` (trailing "/"
// removed) + "/v1/chat/completions", without waiting: `done` hears the
// outcome on the HTTP client's own thread (at once, on the calling thread,
// when nothing could be sent). The arguments are copied before it returns.
void ai_chat_openclaw_direct_async(std::string_view openclaw_url, std::string_view openclaw_token,
                                   std::string_view agent_id, std::string_view message,
                                   const std::vector<ChatMessage>& history,
                                   const std::optional<std::string>& system_prompt, const Timeouts& timeouts,
                                   Reply done);

// any thread. One turn through the product service's "/api/ai/chat" with
// the bearer token, answering through `done` as above.
void ai_chat_async(std::string_view api_url, std::string_view token, std::string_view message,
                   const std::vector<ChatMessage>& history, const std::optional<std::string>& system_prompt,
                   const std::optional<std::string>& openclaw_url, const std::optional<std::string>& openclaw_token,
                   const std::optional<std::string>& openclaw_agent_id, const Timeouts& timeouts, Reply done);

// any thread (blocks). The gateway turn, waiting for its outcome.
qv::Result<std::string> ai_chat_openclaw_direct(std::string_view openclaw_url, std::string_view openclaw_token,
                                                std::string_view agent_id, std::string_view message,
                                                const std::vector<ChatMessage>& history,
                                                const std::optional<std::string>& system_prompt,
                                                const Timeouts& timeouts = {});

// any thread (blocks). The product service's turn, waiting for its outcome.
qv::Result<std::string> ai_chat(std::string_view api_url, std::string_view token, std::string_view message,
                                const std::vector<ChatMessage>& history,
                                const std::optional<std::string>& system_prompt,
                                const std::optional<std::string>& openclaw_url = std::nullopt,
                                const std::optional<std::string>& openclaw_token = std::nullopt,
                                const std::optional<std::string>& openclaw_agent_id = std::nullopt,
                                const Timeouts& timeouts = {});

// How the command body answers: the reply or the failed step's message.
using Answer = std::function<void(std::expected<std::string, std::string>)>;

// `ai_chat_cmd` (asynchronous): the settings choose the path; `done` hears
// the answer once the service does (on the calling thread when nothing was
// sent). It returns once the request is on its way: no thread waits for it.
void ai_chat_cmd(std::string message, std::vector<ChatMessage> history, std::optional<std::string> system_prompt,
                 Answer done);
// The same, waiting for the answer.
std::expected<std::string, std::string> ai_chat_cmd(std::string message, std::vector<ChatMessage> history,
                                                    std::optional<std::string> system_prompt);

// `speak_text_cmd` (asynchronous): starts `say` with "-v", the voice
// ("Samantha" when none) and the text on a thread of its own and returns at
// once; how the speech ends is never looked at.
void speak_text_cmd(std::string text, std::optional<std::string> voice);

}  // namespace ai_chat
