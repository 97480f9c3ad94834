// When no HTTP client can be created: the transcription and chat calls say
// "Failed to build HTTP client", not that their request could not be sent.
// libcurl's handle constructor is interposed here (this executable's
// definition comes before the library's), so creating the client fails
// for real inside the client code, on demand.

#include "platform/http.hpp"
#include "src/ai_chat.hpp"
#include "src/transcribe.hpp"

#include <curl/curl.h>
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <atomic>

namespace {
std::atomic<bool> fail_creation{false};
}  // namespace

extern "C" CURL* curl_easy_init(void) {
  if (fail_creation.load()) return nullptr;
  using Init = CURL* (*)(void);
  static const Init real = reinterpret_cast<Init>(dlsym(RTLD_NEXT, "curl_easy_init"));
  return real();
}

namespace {

struct NoClient {
  NoClient() { fail_creation = true; }
  ~NoClient() { fail_creation = false; }
};

template <class T>
std::string message(const qv::Result<T>& r) {
  return r ? std::string("(succeeded)") : r.error().message();
}

}  // namespace

TEST(HttpClientCreation, EveryCallerSaysTheClientCouldNotBeBuilt) {
  const std::vector<uint8_t> audio = {1, 2, 3};
  // Refused at once, before anything else: also with a URL that no request
  // could be sent to, since the client is built before the request.
  for (const std::string url : {"http://127.0.0.1:9", ""}) {
    SCOPED_TRACE(url);
    NoClient no_client;
    EXPECT_EQ(message(transcribe::transcribe_audio(audio, "t", url, "en")), "Failed to build HTTP client");
    EXPECT_EQ(message(ai_chat::ai_chat(url, "t", "hello", {}, std::nullopt)), "Failed to build HTTP client");
    EXPECT_EQ(message(ai_chat::ai_chat_openclaw_direct(url, "gw", "main", "hello", {}, std::nullopt)),
              "Failed to build HTTP client");
    auto sent = platform::http::send({.method = "GET", .url = url});
    ASSERT_FALSE(sent);
    EXPECT_EQ(sent.error().kind, platform::http::ErrorKind::Client);
  }
  // With a client, the same unusable URL is a request that cannot be sent.
  EXPECT_EQ(message(transcribe::transcribe_audio(audio, "t", "", "en")), "Failed to send transcription request");
  EXPECT_EQ(message(ai_chat::ai_chat("", "t", "hello", {}, std::nullopt)), "Failed to send AI chat request");
}
