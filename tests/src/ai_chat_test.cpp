// The AI chat client against chat servers on loopback: the two request
// bodies byte for byte, the headers, the URL rules, every message of the
// failure table, odd and oversized bodies, time limits, and the command's
// choice of path from the settings.

#include "src/ai_chat.hpp"

#include "platform/fake/keychain_fake.hpp"
#include "src/auth.hpp"
#include "src/config.hpp"
#include "tests/support/fixtures.hpp"
#include "tests/support/loopback.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <httplib.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <condition_variable>
#include <mutex>
#include <thread>

using namespace std::chrono_literals;
using ai_chat::ChatMessage;
using nlohmann::ordered_json;

namespace {

// One request as the test server received it. header() returns a value stored under the name, or
// an empty string when the name is absent, so a missing header and an empty one compare alike.
struct Received {
  std::string path;
  std::string body;
  httplib::Headers headers;
  std::string header(const std::string& name) const {
    auto it = headers.find(name);
    return it == headers.end() ? std::string() : it->second;
  }
  // Lets a test check that a header came exactly once, for example that the client did not send
  // Content-Type twice.
  std::size_t count(const std::string& name) const { return headers.count(name); }
};

// The scripted answer for the next requests. delay holds back the whole response, while body_delay
// sends the status and head at once and withholds only the body, so the two timeout failures can
// be produced separately.
struct Reply {
  int status = 200;
  std::string body;
  std::string content_type = "application/json";
  std::chrono::milliseconds delay{0};       // before the head
  std::chrono::milliseconds body_delay{0};  // head at once, the body after this
};

// Answers every POST with the scripted reply and keeps what it received.
class ChatServer {
 public:
  // Registers one handler for every POST path, binds a free loopback port, and listens on its own
  // thread. The constructor spins until the server runs, so url() can be used as soon as
  // construction ends.
  ChatServer() {
    // The request is recorded and the reply copied under the lock, so a test may swap the reply
    // between requests. The copy is used after the lock is released, so a long wait never blocks
    // received() or reply().
    server_.Post(R"(/.*)", [this](const httplib::Request& req, httplib::Response& res) {
      Reply r;
      {
        std::lock_guard lock(mu_);
        received_.push_back({req.path, req.body, req.headers});
        r = reply_;
      }
      // Sleeps on the condition variable rather than the clock, so the destructor can cut a 30 s
      // stall short instead of waiting it out in join().
      wait(r.delay);
      res.status = r.status;
      // A chunked provider lets the head go out before the provider runs. It captures r by value
      // because it runs after this handler has returned.
      if (r.body_delay.count() > 0) {
        res.set_chunked_content_provider(r.content_type, [this, r](size_t, httplib::DataSink& sink) {
          wait(r.body_delay);
          sink.write(r.body.data(), r.body.size());
          sink.done();
          return true;
        });
        return;
      }
      // Without body_delay the whole body goes out in one response with the scripted content type,
      // which may be non-JSON or invalid UTF-8.
      res.set_content(r.body, r.content_type.c_str());
    });
    // Binding to any port avoids clashes between tests. The chosen port is kept for url().
    port_ = server_.bind_to_any_port("127.0.0.1");
    // listen_after_bind blocks until server_.stop() is called in the destructor.
    thread_ = std::thread([this] { server_.listen_after_bind(); });
    while (!server_.is_running()) std::this_thread::yield();
  }
  // stopping_ is set under the lock before notifying, so a handler that is about to wait still
  // sees it. The server is then stopped and its thread joined.
  ~ChatServer() {
    {
      std::lock_guard lock(mu_);
      stopping_ = true;
    }
    cv_.notify_all();
    server_.stop();
    thread_.join();
  }
  // Has no trailing slash. Tests append slashes themselves to show that the client trims them
  // before adding its path.
  std::string url() const { return fmt::format("http://127.0.0.1:{}", port_); }
  void reply(Reply r) {
    std::lock_guard lock(mu_);
    reply_ = std::move(r);
  }
  // Returns a copy, because the handler thread may append while a test reads.
  std::vector<Received> received() {
    std::lock_guard lock(mu_);
    return received_;
  }

 private:
  // A zero delay returns without taking the lock. Otherwise wait_for ends after d, or as soon as
  // stopping_ turns true.
  void wait(std::chrono::milliseconds d) {
    if (d.count() == 0) return;
    std::unique_lock lock(mu_);
    cv_.wait_for(lock, d, [&] { return stopping_; });
  }
  httplib::Server server_;
  std::thread thread_;
  int port_ = 0;
  std::mutex mu_;
  std::condition_variable cv_;
  bool stopping_ = false;
  // The default is the smallest gateway-shaped success, with content "hi".
  Reply reply_{200, R"({"choices":[{"message":{"content":"hi"}}]})"};
  std::vector<Received> received_;
};

// Earlier turns shared by the body tests. Both request builders must keep this user-then-assistant
// order.
const std::vector<ChatMessage> kTwoTurns{{"user", "What is 2+2?"}, {"assistant", "4"}};

// Inserts raw JSON text as the message content, so cases can put null, a number or an object
// there. The doubled braces are fmt escapes, so gateway_reply(R"("Six.")") yields
// ..."content":"Six."}}]}.
std::string gateway_reply(std::string_view content_json) {
  return fmt::format(R"({{"id":"x","choices":[{{"index":0,"message":{{"role":"assistant","content":{}}}}}]}})",
                     content_json);
}

// The product success envelope, {"success":true,"data":{"response":...}}. dump() escapes the
// response text.
std::string product_reply(std::string_view response) {
  return ordered_json{{"success", true}, {"data", {{"response", response}}}}.dump();
}

// The server is destroyed when this returns, so the URL names a loopback port with no server
// behind it. The transport tests use it for their connection-refused case.
std::string closed_url() {
  ChatServer gone;
  return gone.url();
}

// The header names of one request exactly as they came on the wire, in
// order (the test server's header map sorts them). Serves one connection.
class RawCapture {
 public:
  // Takes a loopback listener and serves exactly one connection on a separate thread.
  RawCapture() {
    const auto listener = qv::testing::listen_on_loopback(1);
    fd_ = listener.fd;
    port_ = listener.port;
    thread_ = std::thread([this] { serve(); });
  }
  // Shutting the listening socket down wakes an accept that never got a client, so join() cannot
  // hang. The descriptor is closed only after the join, so serve() never uses a closed descriptor.
  ~RawCapture() {
    ::shutdown(fd_, SHUT_RDWR);
    thread_.join();
    ::close(fd_);
  }
  std::string url() const { return fmt::format("http://127.0.0.1:{}", port_); }
  // Call after the request has ended.
  std::vector<std::string> header_names() {
    // The join makes head_ complete and free of races. A trivial thread is put in its place so the
    // destructor still has a joinable thread to join.
    thread_.join();
    thread_ = std::thread([] {});
    std::vector<std::string> names;
    // Skips the request line and then reads each line up to the next CRLF, keeping the text before
    // the first colon. With head "POST / HTTP/1.1\r\nHost: a\r\n", pos starts at 15 and the line
    // "Host: a" gives "Host". pos then becomes 24, and 24 + 2 is not below 26, so the loop stops.
    std::size_t pos = head_.find("\r\n");
    while (pos != std::string::npos && pos + 2 < head_.size()) {
      std::size_t end = head_.find("\r\n", pos + 2);
      std::string line = head_.substr(pos + 2, end - pos - 2);
      if (line.empty()) break;
      names.push_back(line.substr(0, line.find(':')));
      pos = end;
    }
    return names;
  }

 private:
  // Reads until the blank line that ends the head, or until EOF or an error. head_ keeps
  // everything through the last header's CRLF, which is the form header_names() expects.
  void serve() {
    int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
    // Fails when the destructor shuts the listener down before any client came. head_ then stays
    // empty.
    if (c < 0) return;
    std::string got;
    char buf[4096];
    while (got.find("\r\n\r\n") == std::string::npos) {
      ssize_t n = ::read(c, buf, sizeof buf);
      if (n <= 0) break;
      got.append(buf, static_cast<std::size_t>(n));
    }
    head_ = got.substr(0, got.find("\r\n\r\n") + 2);
    // One body that satisfies both parsers. The gateway path reads choices[0].message.content and
    // the product path reads success and data.response, so either path gets "ok".
    const std::string body = R"({"choices":[{"message":{"content":"ok"}}],"success":true,"data":{"response":"ok"}})";
    // Content-Length and Connection: close let the client end its read without waiting.
    const std::string answer =
        fmt::format("HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: {}\r\nConnection: close\r\n\r\n{}",
                    body.size(), body);
    (void)::write(c, answer.data(), answer.size());
    ::close(c);
  }
  int fd_ = -1;
  int port_ = 0;
  std::thread thread_;
  std::string head_;
};

// The names the client adds itself, which are not ours to order.
std::vector<std::string> ours(const std::vector<std::string>& names) {
  std::vector<std::string> out;
  // For example Host, Content-Type, Authorization, Accept becomes Content-Type, Authorization.
  // Only the client's own ordering is compared.
  for (const auto& n : names)
    if (n != "Host" && n != "Accept" && n != "Content-Length" && n != "User-Agent") out.push_back(n);
  return out;
}

// A reply, or the expected message with no secret anywhere in the chain.
void expect_outcome(const qv::Result<std::string>& r, const std::optional<std::string>& reply,
                    const std::string& error, const std::string& secret) {
  // On success the error chain is printed if the assertion fails. On failure the top message must
  // match exactly, and the secret may appear nowhere in the whole chain text.
  if (reply) {
    ASSERT_TRUE(r) << r.error().chain();
    EXPECT_EQ(*r, *reply);
  } else {
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), error);
    EXPECT_EQ(r.error().chain().find(secret), std::string::npos);
  }
}

// ---- the history reader ---------------------------------------------------------

TEST(ChatHistory, ElementForms) {
  // A JSON history element, and the message it must read as, or nullopt when it must be rejected.
  struct Case {
    const char* json;
    std::optional<ChatMessage> want;
  };
  // Accepted forms are an object with string role and content (other members and key order do not
  // matter, empty strings are allowed) or an array of exactly two strings. Everything else is
  // rejected: a null or non-string member, a wrong array length, a bare string, null.
  const Case cases[] = {
      {R"({"role":"user","content":"hi"})", ChatMessage{"user", "hi"}},
      {R"({"content":"hi","role":"user","extra":[1,{"a":2}],"id":7})", ChatMessage{"user", "hi"}},
      {R"({"role":"","content":""})", ChatMessage{"", ""}},
      {R"(["assistant","4"])", ChatMessage{"assistant", "4"}},
      {R"({"role":"user"})", std::nullopt},
      {R"({"content":"hi"})", std::nullopt},
      {R"({"role":"user","content":null})", std::nullopt},
      {R"({"role":1,"content":"hi"})", std::nullopt},
      {R"({"role":"user","content":["hi"]})", std::nullopt},
      {R"(["user"])", std::nullopt},
      {R"(["user","hi","extra"])", std::nullopt},
      {R"([])", std::nullopt},
      {R"(["user",2])", std::nullopt},
      {R"("user: hi")", std::nullopt},
      {R"(null)", std::nullopt},
  };
  // SCOPED_TRACE names the input in any failure report.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.json);
    auto got = ai_chat::read_chat_message(ordered_json::parse(c.json));
    if (c.want) {
      ASSERT_TRUE(got) << got.error();
      EXPECT_EQ(*got, *c.want);
    } else {
      EXPECT_FALSE(got);
    }
  }
}

// ---- request bodies ------------------------------------------------------------------

TEST(ChatBodies, GatewayBodyIsSortedCompactJson) {
  // Pins the built-in prompt's length, so any edit to it shows here. In the expected body the keys
  // are sorted (content before role; messages, model, stream). The system message comes first,
  // then the history, then the new question. A nullopt prompt means the built-in one, and an empty
  // agent means model "default".
  EXPECT_EQ(ai_chat::kDefaultSystemPrompt.size(), 147u);
  EXPECT_EQ(ai_chat::openclaw_request_json("", "And 3+3?", kTwoTurns, std::nullopt),
            R"({"messages":[{"content":")" + std::string(ai_chat::kDefaultSystemPrompt) +
                R"(","role":"system"},{"content":"What is 2+2?","role":"user"},{"content":"4","role":"assistant"},)"
                R"({"content":"And 3+3?","role":"user"}],"model":"default","stream":false})");
  // An empty prompt is the caller's, not the built-in one; an agent names the model.
  EXPECT_EQ(ai_chat::openclaw_request_json("main", "q \"quoted\"\n", {}, std::string()),
            R"({"messages":[{"content":"","role":"system"},{"content":"q \"quoted\"\n","role":"user"}],)"
            R"("model":"openclaw:main","stream":false})");
}

// The product body keeps insertion order: message, history, then the optional fields. Fields left
// as nullopt are omitted entirely.
TEST(ChatBodies, ProductBodyKeepsFieldOrderAndLeavesAbsentFieldsOut) {
  ai_chat::ChatRequest r{"And 3+3?", kTwoTurns, std::nullopt, std::nullopt, std::nullopt, std::nullopt};
  EXPECT_EQ(ai_chat::chat_request_json(r),
            R"({"message":"And 3+3?","history":[{"role":"user","content":"What is 2+2?"},)"
            R"({"role":"assistant","content":"4"}]})");
  r.history.clear();
  // An empty system prompt is still sent, as "", unlike nullopt.
  r.system_prompt = "";
  EXPECT_EQ(ai_chat::chat_request_json(r), R"({"message":"And 3+3?","history":[],"system_prompt":""})");
  // All three gateway fields set go out after system_prompt in this order.
  r.openclaw_url = "u";
  r.openclaw_token = "t";
  r.openclaw_agent_id = "a";
  EXPECT_EQ(ai_chat::chat_request_json(r),
            R"({"message":"And 3+3?","history":[],"system_prompt":"","openclaw_url":"u","openclaw_token":"t",)"
            R"("openclaw_agent_id":"a"})");
}

// ---- the gateway path ----------------------------------------------------------------

TEST(ChatGateway, PostsTheCompletionRequestWithItsHeaders) {
  // The base URL carries three trailing slashes, yet the request must still reach
  // /v1/chat/completions.
  ChatServer server;
  server.reply({200, gateway_reply(R"("Six.")")});
  auto r = ai_chat::ai_chat_openclaw_direct(server.url() + "///", "gw-secret", "main", "And 3+3?", kTwoTurns,
                                            std::nullopt);
  ASSERT_TRUE(r) << r.error().chain();
  EXPECT_EQ(*r, "Six.");
  ASSERT_EQ(server.received().size(), 1u);
  const Received got = server.received()[0];
  EXPECT_EQ(got.path, "/v1/chat/completions");
  // The wire body must equal the builder's output byte for byte.
  EXPECT_EQ(got.body, ai_chat::openclaw_request_json("main", "And 3+3?", kTwoTurns, std::nullopt));
  EXPECT_EQ(got.header("Content-Type"), "application/json");
  // Exactly one Content-Type, so the client's header and the library's default do not both appear.
  EXPECT_EQ(got.count("Content-Type"), 1u);
  EXPECT_EQ(got.header("Authorization"), "Bearer gw-secret");
  EXPECT_EQ(got.header("x-openclaw-agent-id"), "main");

  // Without token and agent only the content type is added, and the model is "default".
  ASSERT_TRUE(ai_chat::ai_chat_openclaw_direct(server.url(), "", "", "q", {}, std::nullopt));
  // With an empty token and an empty agent, neither Authorization nor the agent header is sent.
  const Received bare = server.received()[1];
  EXPECT_EQ(bare.path, "/v1/chat/completions");
  EXPECT_EQ(bare.count("Authorization"), 0u);
  EXPECT_EQ(bare.count("x-openclaw-agent-id"), 0u);
  EXPECT_EQ(ordered_json::parse(bare.body)["model"], "default");
}

// Each case pairs a reply with either the returned text or the exact top-level message.
TEST(ChatGateway, EveryAnswerEndsInItsMessage) {
  struct Case {
    const char* what;
    Reply reply;
    std::optional<std::string> reply_text;  // success
    std::string error;
  };
  // The message shared by every case where the JSON parses but has no string at
  // choices[0].message.content.
  const std::string missing = "OpenClaw response missing choices[0].message.content";
  // A 200 body's content is returned unchanged, even when blank. A non-200 status is reported with
  // its reason phrase and body, even when the body looks like success. Bytes that are not UTF-8
  // each become U+FFFD, so \xFF\xFE gives two.
  const Case cases[] = {
      {"content unchanged", {200, gateway_reply(R"("  two lines\n ")")}, "  two lines\n ", ""},
      {"empty content", {200, gateway_reply(R"("")")}, "", ""},
      {"only the first choice counts",
       {200, R"({"choices":[{"message":{"content":"first"}},{"message":{"content":"second"}}]})"}, "first", ""},
      {"empty choices", {200, R"({"choices":[]})"}, std::nullopt, missing},
      {"choices not an array", {200, R"({"choices":{"0":{"message":{"content":"x"}}}})"}, std::nullopt, missing},
      {"no choices", {200, R"({"id":"x"})"}, std::nullopt, missing},
      {"no message", {200, R"({"choices":[{"text":"x"}]})"}, std::nullopt, missing},
      {"null content", {200, gateway_reply("null")}, std::nullopt, missing},
      {"number content", {200, gateway_reply("42")}, std::nullopt, missing},
      {"object content", {200, gateway_reply(R"({"text":"x"})")}, std::nullopt, missing},
      {"a JSON array", {200, "[1,2]"}, std::nullopt, missing},
      {"not JSON", {200, "<html>busy</html>", "text/html"}, std::nullopt, "Failed to parse OpenClaw response JSON"},
      {"empty body", {200, ""}, std::nullopt, "Failed to parse OpenClaw response JSON"},
      {"401 with its body", {401, R"({"error":"bad token"})"}, std::nullopt,
       R"(OpenClaw request failed (401 Unauthorized): {"error":"bad token"})"},
      {"429", {429, "slow down", "text/plain"}, std::nullopt, "OpenClaw request failed (429 Too Many Requests): slow down"},
      {"500 with a success-looking body", {500, gateway_reply(R"("x")")}, std::nullopt,
       "OpenClaw request failed (500 Internal Server Error): " + gateway_reply(R"("x")")},
      {"non-UTF-8 body", {502, "bad \xFF\xFE gateway", "text/plain"}, std::nullopt,
       "OpenClaw request failed (502 Bad Gateway): bad \uFFFD\uFFFD gateway"},
  };
  // One server serves all cases, and the scripted reply is replaced before each call.
  ChatServer server;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    server.reply(c.reply);
    expect_outcome(ai_chat::ai_chat_openclaw_direct(server.url(), "gw-secret", "", "q", {}, std::nullopt),
                   c.reply_text, c.error, "gw-secret");
  }
}

// Every transport failure has the same message, and the token never appears in the chain.
TEST(ChatGateway, TransportFailures) {
  struct Case {
    const char* what;
    std::string url;
    std::string token;
  };
  ChatServer server;
  // The URLs "///" and "   " leave no host. The token containing CRLF cannot be a header value,
  // and it is aimed at the live server.
  const Case cases[] = {
      {"connection refused", closed_url(), "t"},
      {"only slashes", "///", "t"},
      {"only blanks", "   ", "t"},
      {"a token that is no header value", server.url(), "gw-secret\r\nX-Evil: 1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto r = ai_chat::ai_chat_openclaw_direct(c.url, c.token, "", "q", {}, std::nullopt);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "Failed to send request to OpenClaw");
    EXPECT_EQ(r.error().chain().find("gw-secret"), std::string::npos) << r.error().chain();
  }
  // No case reached the server, including the one aimed at its real URL.
  EXPECT_TRUE(server.received().empty());
}

// Each RawCapture sits in its own scope, so its thread is joined before the next one starts. The
// gateway sends Content-Type, Authorization, agent id; the product path sends Authorization, then
// Content-Type.
TEST(ChatHeaders, EachPathSendsItsHeadersInItsOrder) {
  {
    RawCapture raw;
    ASSERT_TRUE(ai_chat::ai_chat_openclaw_direct(raw.url(), "gw", "main", "q", {}, std::nullopt));
    EXPECT_EQ(ours(raw.header_names()),
              (std::vector<std::string>{"Content-Type", "Authorization", "x-openclaw-agent-id"}));
  }
  {
    RawCapture raw;
    ASSERT_TRUE(ai_chat::ai_chat(raw.url(), "tok", "q", {}, std::nullopt));
    EXPECT_EQ(ours(raw.header_names()), (std::vector<std::string>{"Authorization", "Content-Type"}));
  }
}

// ---- the product path ----------------------------------------------------------------

TEST(ChatProduct, PostsTheChatRequestWithTheBearerToken) {
  ChatServer server;
  server.reply({200, product_reply("Six.")});
  auto r = ai_chat::ai_chat(server.url() + "//", "user-token", "And 3+3?", kTwoTurns, std::nullopt);
  ASSERT_TRUE(r) << r.error().chain();
  EXPECT_EQ(*r, "Six.");
  ASSERT_EQ(server.received().size(), 1u);
  const Received got = server.received()[0];
  EXPECT_EQ(got.path, "/api/ai/chat");
  EXPECT_EQ(got.body, R"({"message":"And 3+3?","history":[{"role":"user","content":"What is 2+2?"},)"
                      R"({"role":"assistant","content":"4"}]})");
  EXPECT_EQ(got.header("Authorization"), "Bearer user-token");
  EXPECT_EQ(got.header("Content-Type"), "application/json");
  EXPECT_EQ(got.count("Content-Type"), 1u);
  ASSERT_TRUE(ai_chat::ai_chat(server.url(), "user-token", "q", {}, std::string()));
  EXPECT_EQ(server.received()[1].path, "/api/ai/chat");
  EXPECT_EQ(server.received()[1].body, R"({"message":"q","history":[],"system_prompt":""})");
}

// A product error becomes "AI chat failed (code or status): message or Unknown error" only when
// the body is an envelope with success and an error object. Otherwise the status and the raw body
// are quoted.
TEST(ChatProduct, EveryAnswerEndsInItsMessage) {
  struct Case {
    const char* what;
    Reply reply;
    std::optional<std::string> reply_text;
    std::string error;
  };
  // An expired-token envelope. Its code and message form the error text.
  const std::string env401 = R"({"success":false,"error":{"code":"UNAUTHORIZED","message":"Token expired"}})";
  // success must be present and true, data present and not null, and data.response a string. The
  // array form [true,["arr"]] also yields its inner string.
  const Case cases[] = {
      {"reply unchanged", {200, product_reply(" Six.\n")}, " Six.\n", ""},
      {"empty reply", {200, product_reply("")}, "", ""},
      {"array forms", {200, R"([true,["arr"]])"}, "arr", ""},
      {"success without data", {200, R"({"success":true})"}, std::nullopt, "AI chat response missing data field"},
      {"success with null data", {200, R"({"success":true,"data":null})"}, std::nullopt,
       "AI chat response missing data field"},
      {"success false with data", {200, R"({"success":false,"data":{"response":"x"}})"}, std::nullopt,
       "API returned success=false"},
      {"data without response", {200, R"({"success":true,"data":{}})"}, std::nullopt,
       "Failed to parse AI chat response JSON"},
      {"response not a string", {200, R"({"success":true,"data":{"response":5}})"}, std::nullopt,
       "Failed to parse AI chat response JSON"},
      {"no success member", {200, R"({"data":{"response":"x"}})"}, std::nullopt,
       "Failed to parse AI chat response JSON"},
      {"not JSON", {200, "ok"}, std::nullopt, "Failed to parse AI chat response JSON"},
      {"non-UTF-8 success", {200, "{\"success\":true,\"data\":{\"response\":\"\xFF\"}}"}, "\uFFFD", ""},
      {"401 envelope", {401, env401}, std::nullopt, "AI chat failed (UNAUTHORIZED): Token expired"},
      {"429 envelope without members", {429, R"({"success":false,"error":{}})"}, std::nullopt,
       "AI chat failed (429 Too Many Requests): Unknown error"},
      {"400 envelope with only a code", {400, R"({"success":false,"error":{"code":"BAD"}})"}, std::nullopt,
       "AI chat failed (BAD): Unknown error"},
      {"500 envelope without error", {500, R"({"success":false})"}, std::nullopt,
       R"(AI chat request failed with status 500 Internal Server Error: {"success":false})"},
      {"500 envelope with null error", {500, R"({"success":false,"error":null})"}, std::nullopt,
       R"(AI chat request failed with status 500 Internal Server Error: {"success":false,"error":null})"},
      {"401 envelope without success", {401, R"({"error":{"code":"X","message":"y"}})"}, std::nullopt,
       R"(AI chat request failed with status 401 Unauthorized: {"error":{"code":"X","message":"y"}})"},
      {"500 not JSON", {500, "Internal oops", "text/plain"}, std::nullopt,
       "AI chat request failed with status 500 Internal Server Error: Internal oops"},
      {"503 non-UTF-8", {503, "down \xC3(", "text/plain"}, std::nullopt,
       "AI chat request failed with status 503 Service Unavailable: down \uFFFD("},
  };
  // The secret checked here is the bearer token passed on each call.
  ChatServer server;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    server.reply(c.reply);
    expect_outcome(ai_chat::ai_chat(server.url(), "user-token", "q", {}, std::nullopt), c.reply_text, c.error,
                   "user-token");
  }
}

// A refused connection, an empty URL and an unparsable URL all give one message.
TEST(ChatProduct, TransportFailures) {
  ChatServer server;
  for (const std::string& url : {closed_url(), std::string(), std::string("::nonsense::")}) {
    SCOPED_TRACE(url);
    auto r = ai_chat::ai_chat(url, "t", "q", {}, std::nullopt);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "Failed to send AI chat request");
  }
  // A token containing a newline fails before any request reaches the server, and the chain does
  // not quote it.
  auto r = ai_chat::ai_chat(server.url(), "user-token\nX-Evil: 1", "q", {}, std::nullopt);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "Failed to send AI chat request");
  EXPECT_EQ(r.error().chain().find("user-token"), std::string::npos);
  EXPECT_TRUE(server.received().empty());
}

// ---- both paths: limits ----------------------------------------------------------------

TEST(ChatLimits, SlowServicesLargeBodiesAndTheDefaults) {
  // The built-in limits: 60 s for the whole exchange and 10 s to connect.
  const ai_chat::Timeouts defaults;
  EXPECT_EQ(defaults.total, 60s);
  EXPECT_EQ(defaults.connect, 10s);

  // A 300 ms total limit makes the 30 s stalls fail fast. The server's destructor then wakes the
  // stalled handler.
  const ai_chat::Timeouts quick{300ms, 10s};
  ChatServer server;
  auto gateway = [&] { return ai_chat::ai_chat_openclaw_direct(server.url(), "", "", "q", {}, std::nullopt, quick); };
  // The three nullopt arguments fill the positions before the timeouts argument.
  auto product = [&] {
    return ai_chat::ai_chat(server.url(), "t", "q", {}, std::nullopt, std::nullopt, std::nullopt, std::nullopt,
                            quick);
  };
  struct Case {
    const char* what;
    Reply reply;
    std::string gateway_error;
    std::string product_error;
  };
  // A stall before the head counts as a send failure, a stall in the body as a read failure, and
  // each path words them differently.
  const Case cases[] = {
      {"stalled before the head", {200, "{}", "application/json", 30s}, "Failed to send request to OpenClaw",
       "Failed to send AI chat request"},
      {"stalled in the body", {200, "{}", "application/json", 0ms, 30s}, "Failed to read OpenClaw response",
       "Failed to read AI chat response body"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    server.reply(c.reply);
    EXPECT_EQ(gateway().error().message(), c.gateway_error);
    EXPECT_EQ(product().error().message(), c.product_error);
  }
  // A body past the bound is unreadable (with the product's limits: the
  // bytes take time to come).
  server.reply({500, std::string(ai_chat::kMaxResponseBytes + 1, 'x'), "text/plain"});
  // Status 500 does not matter here: a body over kMaxResponseBytes fails as a read, not as a
  // quoted error.
  EXPECT_EQ(ai_chat::ai_chat_openclaw_direct(server.url(), "", "", "q", {}, std::nullopt).error().message(),
            "Failed to read OpenClaw response");
  EXPECT_EQ(ai_chat::ai_chat(server.url(), "t", "q", {}, std::nullopt).error().message(),
            "Failed to read AI chat response body");
  // A long body is quoted in a message only up to a bound.
  server.reply({500, std::string(100000, 'y'), "text/plain"});
  // The 100000-byte body is quoted only in part. The message stays under 2000 characters and still
  // begins with the prefix and the body.
  const std::string message = gateway().error().message();
  EXPECT_LT(message.size(), 2000u);
  EXPECT_TRUE(message.starts_with("OpenClaw request failed (500 Internal Server Error): yyy")) << message;
}

// ---- the command: the settings choose the path ------------------------------------------

class ChatCommand : public ::testing::Test {
 protected:
  // Resetting the keychain fake before and after each test keeps stored items and recorded calls
  // from passing between tests.
  void SetUp() override { platform::keychain::fake::reset(); }
  void TearDown() override { platform::keychain::fake::reset(); }
  // Saves settings that point the product API at product_server, with a trailing slash, and set
  // the gateway fields as given. An empty openclaw_url leaves the product path.
  void settings(const std::string& openclaw_url, const std::string& token = "", const std::string& agent = "") {
    config::Settings s;
    s.api_url = product_server.url() + "/";
    s.openclaw_url = openclaw_url;
    s.openclaw_token = token;
    s.openclaw_agent_id = agent;
    ASSERT_TRUE(config::save_settings(s));
  }
  qv::testing::PrivateHome home{"qv-chat"};
  ChatServer product_server;
  ChatServer gateway_server;
};

// A non-empty gateway URL sends the question to the gateway with the stored token and agent, and
// the token store is never consulted.
TEST_F(ChatCommand, AGatewayUrlSelectsTheGatewayWithoutASignIn) {
  settings(gateway_server.url() + "/", "gw-secret", "helper");
  gateway_server.reply({200, gateway_reply(R"("from the gateway")")});
  auto r = ai_chat::ai_chat_cmd("q", kTwoTurns, std::nullopt);
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(*r, "from the gateway");
  ASSERT_EQ(gateway_server.received().size(), 1u);
  const auto got = gateway_server.received()[0];
  EXPECT_EQ(got.header("Authorization"), "Bearer gw-secret");
  EXPECT_EQ(got.header("x-openclaw-agent-id"), "helper");
  EXPECT_EQ(got.body, ai_chat::openclaw_request_json("helper", "q", kTwoTurns, std::nullopt));
  EXPECT_TRUE(product_server.received().empty());
  EXPECT_TRUE(platform::keychain::fake::calls().empty());  // the token store is not read

  // A gateway URL of blanks still selects the gateway, and fails there.
  settings("  ");
  // "  " is not empty, so the gateway is chosen and fails to send. ai_chat_cmd returns only the
  // top message as a string.
  auto blank = ai_chat::ai_chat_cmd("q", {}, std::nullopt);
  EXPECT_EQ(blank.error(), "Failed to send request to OpenClaw");
  EXPECT_TRUE(product_server.received().empty());
}

// With no gateway URL the product path needs a stored token. Without one it fails before any
// request is made.
TEST_F(ChatCommand, TheProductPathNeedsTheStoredToken) {
  settings("");
  product_server.reply({200, product_reply("from the product")});
  auto r = ai_chat::ai_chat_cmd("q", {}, std::nullopt);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "Not logged in \u2014 no auth token found");
  EXPECT_TRUE(product_server.received().empty());

  // After the token is stored it is sent as the bearer, and "be brief" arrives as system_prompt.
  ASSERT_TRUE(auth::save_token("stored.jwt.token"));
  r = ai_chat::ai_chat_cmd("q", {}, "be brief");
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(*r, "from the product");
  ASSERT_EQ(product_server.received().size(), 1u);
  EXPECT_EQ(product_server.received()[0].header("Authorization"), "Bearer stored.jwt.token");
  EXPECT_EQ(product_server.received()[0].body, R"({"message":"q","history":[],"system_prompt":"be brief"})");
  EXPECT_TRUE(gateway_server.received().empty());

  // Only the outermost message comes back.
  product_server.reply({401, R"({"success":false,"error":{"code":"UNAUTHORIZED","message":"Token expired"}})"});
  // The command returns the outer message and drops the rest of the chain.
  EXPECT_EQ(ai_chat::ai_chat_cmd("q", {}, std::nullopt).error(), "AI chat failed (UNAUTHORIZED): Token expired");
}

// The item sits under the service and account the token store reads. Its bytes are not UTF-8, so
// reading fails with its own message and no request is made.
TEST_F(ChatCommand, ATokenStoreFailureIsItsOwnMessage) {
  settings("");
  platform::keychain::fake::put_item("com.quorvelin.desktop", "jwt_token", "\xFF\xFE");
  auto r = ai_chat::ai_chat_cmd("q", {}, std::nullopt);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "Token in Keychain is not valid UTF-8");
  EXPECT_TRUE(product_server.received().empty());
}

}  // namespace
