/*
 * Tests the telemetry module in three layers: classifying and lower-casing error messages, turning
 * a report into its JSON body, URL and HTTP request, and sending it through report_error to an
 * httplib server on loopback. The send fixture runs that server on a thread of its own. Its
 * handler records each request under a mutex, signals a condition variable, then blocks while
 * `held_` is set, so a test can show that a caller returned before any answer came. Settings reach
 * the code as a config.json under a private home, and the token goes through the fake keychain,
 * which SetUp and TearDown reset. Every send test also expects nothing on stderr, whatever the
 * outcome.
 */
#include "src/telemetry.hpp"

#include "framework/runtime.hpp"
#include "platform/fake/keychain_fake.hpp"
#include "src/auth.hpp"

#include <fmt/format.h>
#include "tests/support/fixtures.hpp"
#include "tests/support/product_service.hpp"

#include <gtest/gtest.h>
#include <httplib.h>
#include <stdlib.h>

#include <chrono>
#include <cmath>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <future>
#include <limits>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace fs = std::filesystem;
namespace kc = platform::keychain::fake;
using namespace std::chrono_literals;

namespace {

// ---- classification ----

TEST(TelemetryClassify, FirstMatchingRuleDecides) {
  // `type` is the category classify_error must return; EXPECT_EQ compares the returned text with
  // this C string by content.
  struct Case {
    std::string message;
    const char* type;
  };
  // Rules match substrings of the lower-cased message and are tried in a fixed order. So "Peer
  // disconnected" is network through "connect", "401 Unauthorized" is auth through "auth", and
  // "auth and clipboard" is auth because that rule comes first.
  const Case cases[] = {
      {"Mic error: No default audio input device found", "mic"},
      {"Mic error: Already recording", "mic"},
      {"Recording too short", "recording_short"},
      {"Failed to send transcription request", "network"},
      {"Transcription failed (E42): Token expired", "auth"},
      {"Transcription request failed with status 504 Gateway Timeout: upstream", "network"},
      {"Clipboard error: Failed to access clipboard", "clipboard"},
      {"Paste failed: Failed to create CGEventSource", "paste"},
      {"Recording error: Not currently recording", "unknown"},
      {"Failed to parse transcription response JSON", "unknown"},
      {"Not logged in", "auth"},
      {"could not RESOLVE host", "dns"},
      {"DNS lookup failed", "dns"},
      {"Peer disconnected", "network"},        // "connect" inside a word
      {"401 Unauthorized", "auth"},            // "auth" inside a word
      {"Dynamic range", "mic"},                // "mic" inside a word
      {"auth and clipboard", "auth"},          // the earlier rule wins
      {"Clipboard paste", "clipboard"},
      {"network token", "auth"},
      {"", "unknown"},
      {"TO\u212aEN refused", "auth"},          // KELVIN SIGN lower-cases to "k"
      {"M\u0130C", "unknown"},                 // dotted capital I becomes "i" and a combining dot
      {"P\u00c1STE", "unknown"},               // accents are not stripped
      {"\xff\xfe too short", "recording_short"},  // bytes that are not UTF-8 are skipped over
  };
  // Streaming the message into the failure names the case that did not match.
  for (const auto& c : cases) EXPECT_EQ(telemetry::classify_error(c.message), c.type) << c.message;
}

// The mapping can change a character's length in bytes: U+0130 (two bytes) becomes "i" plus U+0307
// (three bytes in all), and U+212A (three bytes) becomes the single byte "k".
TEST(TelemetryClassify, LowerCasingIsUnicodes) {
  struct Case {
    std::string in;
    std::string out;
  };
  const Case cases[] = {
      {"ABC xyz 123", "abc xyz 123"},
      {"\u00c0\u00c9\u00ce\u00d6\u00de", "\u00e0\u00e9\u00ee\u00f6\u00fe"},
      {"\u0100\u0101\u0102", "\u0101\u0101\u0103"},        // alternating upper and lower
      {"\u041f\u0420\u0418\u0412\u0415\u0422", "\u043f\u0440\u0438\u0432\u0435\u0442"},
      {"\u0391\u03a9\u03a3", "\u03b1\u03c9\u03c3"},
      {"\u01c5\u01c4", "\u01c6\u01c6"},                    // title case and upper case digraphs
      {"\u0130", "i\u0307"},                               // the one longer mapping
      {"\u212a\u212b", "k\u00e5"},
      {"\u1e9e", "\u00df"},
      {"\uff21\uff3a", "\uff41\uff5a"},                    // full-width letters
      {"\U00010400\U00010427", "\U00010428\U0001044f"},    // beyond the BMP (Deseret)
      {"\u00df\u0131", "\u00df\u0131"},                    // already lower case
      {"A\xffZ\xc3", "a\xffz\xc3"},                        // stray bytes pass through
      {"\xed\xa0\x80", "\xed\xa0\x80"},                    // an encoded surrogate is not a character
  };
  // Each input is checked on its own, with the input printed when it fails.
  for (const auto& c : cases) EXPECT_EQ(telemetry::to_lower_unicode(c.in), c.out) << c.in;
}

// ---- the body and the request ----

TEST(TelemetryReport, BodyHasItsMembersInOrderAndLeavesAbsentOnesOut) {
  // An absent `duration` must leave the audio_duration_seconds member out entirely, rather than
  // writing null.
  struct Case {
    std::string message;
    std::optional<double> duration;
    std::string mode;
    std::string body;
  };
  // app_mode is copied as given, even when empty. app_version is the same in every case, since
  // nothing here passes it in. An integral duration keeps one decimal (1.0, 3600.0), while a small
  // one switches between plain digits and an exponent (0.0000625 against 1.5e-7).
  const Case cases[] = {
      {"Recording too short", 0.25, "stt",
       R"({"error_type":"recording_short","error_message":"Recording too short","audio_duration_seconds":0.25,)"
       R"("app_version":"1.0.5","app_mode":"stt"})"},
      {"Mic error: Already recording", std::nullopt, "stt",
       R"({"error_type":"mic","error_message":"Mic error: Already recording","app_version":"1.0.5","app_mode":"stt"})"},
      {"Failed to send transcription request", 1.0, "ai_chat",
       R"({"error_type":"network","error_message":"Failed to send transcription request",)"
       R"("audio_duration_seconds":1.0,"app_version":"1.0.5","app_mode":"ai_chat"})"},
      {"X", 12.345678901234567, "", R"({"error_type":"unknown","error_message":"X",)"
                                    R"("audio_duration_seconds":12.345678901234567,"app_version":"1.0.5","app_mode":""})"},
      // Numbers as the settings file writes them: the shortest digits, never a
      // padded exponent ("6.25e-05" is nlohmann's).
      {"X", 6.25e-5, "stt", R"({"error_type":"unknown","error_message":"X","audio_duration_seconds":0.0000625,)"
                            R"("app_version":"1.0.5","app_mode":"stt"})"},
      {"X", 1.5e-7, "stt", R"({"error_type":"unknown","error_message":"X","audio_duration_seconds":1.5e-7,)"
                           R"("app_version":"1.0.5","app_mode":"stt"})"},
      {"X", 3600.0, "stt", R"({"error_type":"unknown","error_message":"X","audio_duration_seconds":3600.0,)"
                           R"("app_version":"1.0.5","app_mode":"stt"})"},
      // JSON has no NaN or infinity: such a duration is left out.
      {"X", std::numeric_limits<double>::quiet_NaN(), "stt",
       R"({"error_type":"unknown","error_message":"X","app_version":"1.0.5","app_mode":"stt"})"},
      {"X", std::numeric_limits<double>::infinity(), "stt",
       R"({"error_type":"unknown","error_message":"X","app_version":"1.0.5","app_mode":"stt"})"},
      // The message is sent as given (not lower-cased), escaped, and text
      // that is not UTF-8 is replaced rather than refused.
      {"Token \"A\"\n\xff", std::nullopt, "stt",
       "{\"error_type\":\"auth\",\"error_message\":\"Token \\\"A\\\"\\n\xef\xbf\xbd\",\"app_version\":\"1.0.5\","
       "\"app_mode\":\"stt\"}"},
  };
  for (const auto& c : cases) {
    // The trace names the message, because several cases share "X".
    SCOPED_TRACE(c.message);
    // The body is checked only through build_report followed by report_json, as report_error would
    // produce it.
    EXPECT_EQ(telemetry::report_json(telemetry::build_report(c.message, c.duration, c.mode)), c.body);
  }
  // os_version exists on the report but stays unset, and report_json leaves it out of every body
  // above.
  telemetry::ErrorReport with_os = telemetry::build_report("X", std::nullopt, "stt");
  EXPECT_EQ(with_os.os_version, std::nullopt);  // never filled
}

TEST(TelemetryReport, UrlDropsEveryTrailingSlash) {
  // Any run of trailing slashes goes before "/api/telemetry/error" is appended, so the four bases
  // give one URL.
  for (const char* base : {"http://127.0.0.1:9", "http://127.0.0.1:9/", "http://127.0.0.1:9//", "http://127.0.0.1:9///"})
    EXPECT_EQ(telemetry::report_url(base), "http://127.0.0.1:9/api/telemetry/error") << base;
  // Only trailing slashes go; a path in the base, "/base" here, is kept.
  EXPECT_EQ(telemetry::report_url("https://h.test/base/"), "https://h.test/base/api/telemetry/error");
  // An empty base leaves just the path, with no host.
  EXPECT_EQ(telemetry::report_url(""), "/api/telemetry/error");
}

TEST(TelemetryReport, RequestIsABearerJsonPostWithOnlyATotalTimeout) {
  auto report = telemetry::build_report("Paste failed: x", std::nullopt, "stt");
  // The URL is passed in as built; report_request does not rebuild it from a base.
  auto r = telemetry::report_request("http://127.0.0.1:9/api/telemetry/error", "tok.en", report);
  EXPECT_EQ(r.method, "POST");
  EXPECT_EQ(r.url, "http://127.0.0.1:9/api/telemetry/error");
  // Authorization is the only header; the JSON content type comes from the body variant, as the
  // loopback test's Content-Type check shows.
  EXPECT_EQ(r.headers, (std::vector<platform::http::Header>{{"Authorization", "Bearer tok.en"}}));
  ASSERT_TRUE(std::holds_alternative<platform::http::JsonBody>(r.body));
  EXPECT_EQ(std::get<platform::http::JsonBody>(r.body).text, telemetry::report_json(report));
  EXPECT_EQ(r.timeout, 5s);
  // Zero means no separate connect limit, so the 5 s total is the only bound.
  EXPECT_EQ(r.connect_timeout, 0ms);
  EXPECT_FALSE(r.follow_redirects);
  ASSERT_TRUE(r.want_body);
  // want_body answers false even for a 200 head, so the client never reads a response body. That
  // is why the server's 100000-byte reply does not matter.
  EXPECT_FALSE(r.want_body(platform::http::ResponseHead{200, {}}));
}

// ---- sending, against a service on loopback ----

struct Received {
  std::string path;
  std::string authorization;
  std::string content_type;
  std::string body;
};

class TelemetrySendTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Clears the fake keychain so that no token from an earlier test is read.
    kc::reset();

    // The handler runs on the server's thread and answers every POST path, so a wrong path still
    // gets recorded and shows in the checks.
    server_.Post(".*", [this](const httplib::Request& req, httplib::Response& res) {
      std::unique_lock lock(mu_);
      received_.push_back({req.path, req.get_header_value("Authorization"), req.get_header_value("Content-Type"),
                           req.body});
      // Wakes wait_received before blocking; cv_.wait releases `mu_`, so hold() and received() can
      // still take the lock.
      cv_.notify_all();
      cv_.wait(lock, [&] { return !held_; });
      res.status = status_;
      // A large reply, so a client that read the body would spend time on it.
      res.set_content(std::string(100000, 'x'), "text/plain");
    });
    qv::testing::fill_http_server_tables();
    // Binds an unused loopback port; a failed bind returns a non-positive value and stops the test
    // here.
    port_ = server_.bind_to_any_port("127.0.0.1");
    ASSERT_GT(port_, 0);
    // Listening starts on a thread of its own, and the wait that follows keeps the first report
    // from finding no listener.
    thread_ = std::thread([this] { server_.listen_after_bind(); });
    while (!server_.is_running()) std::this_thread::sleep_for(1ms);
    // The trailing slash checks that the real send path drops it too.
    write_settings(fmt::format("http://127.0.0.1:{}/", port_), "stt");
  }
  void TearDown() override {
    // Releases any handler still waiting on `held_` before stop and join, so neither of them waits
    // on a blocked request.
    hold(false);
    server_.stop();
    if (thread_.joinable()) thread_.join();
    kc::reset();
  }

  void write_settings(const std::string& api_url, const std::string& mode) {
    // The config file sits under the private home, so a test never touches the real user's
    // settings.
    auto dir = fs::path(home_) / ".local/share/com.quorvelin.desktop";
    fs::create_directories(dir);
    // Doubled braces are literal braces for fmt; only api_url and app_mode vary.
    // EveryOutcomeIsSilent rewrites this file between reports, so each report has to read it
    // again.
    std::ofstream(dir / "config.json") << fmt::format(
        R"({{"recording_mode":"toggle","language":"en","launch_at_login":false,"show_widget":true,)"
        R"("api_url":"{}","hotkey":"CmdOrCtrl+M","app_mode":"{}"}})",
        api_url, mode);
  }
  // Stores the token through auth into the fake keychain, where report_error looks for it.
  void sign_in(const std::string& token = "header.payload.signature") { ASSERT_TRUE(auth::save_token(token)); }

  void hold(bool held) {
    {
      std::lock_guard lock(mu_);
      // Set under the lock, because the handler's wait predicate reads `held_` under the same
      // mutex.
      held_ = held;
    }
    cv_.notify_all();
  }
  bool wait_received(std::size_t count) {
    std::unique_lock lock(mu_);
    // Returns false when `count` requests have not arrived within 20 s, so a missing report fails
    // the test instead of hanging it.
    return cv_.wait_for(lock, 20s, [&] { return received_.size() >= count; });
  }
  std::vector<Received> received() {
    std::lock_guard lock(mu_);
    // Returns a copy, so the caller can inspect it without holding `mu_`.
    return received_;
  }

  // Runs report_error on a worker of a runtime, then shuts the runtime down.
  static void report_on_runtime(const std::string& message, std::optional<double> duration) {
    // A single worker, so the report's code runs on that worker and nowhere else in the runtime.
    fw::Runtime runtime(1, "test-worker");
    std::promise<bool> done;
    ASSERT_TRUE(runtime.spawn([&] {
      telemetry::report_error(message, duration);
      // The promise carries whether the task really ran with this runtime as current, which is the
      // branch of report_error under test.
      done.set_value(fw::Runtime::current() == &runtime);
    }));
    ASSERT_TRUE(done.get_future().get());
    // The runtime is shut down before the helper returns, so each call starts from no runtime at
    // all.
    runtime.shutdown();
  }

  // Declared before home_, which is initialised from it; members initialise in declaration order.
  qv::testing::PrivateHome private_home_{"qv-telemetry"};
  const std::string home_ = private_home_.str();
  httplib::Server server_;
  int port_ = 0;
  std::thread thread_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<Received> received_;
  bool held_ = false;
  // Read by the handler thread under `mu_`, so writers take the lock too.
  int status_ = 200;
};

TEST_F(TelemetrySendTest, OutsideARuntimeTheCallerDoesNotWaitForTheService) {
  sign_in("secret-token");
  // Two trailing slashes and a mode other than stt, both of which must show in the request.
  write_settings(fmt::format("http://127.0.0.1:{}//", port_), "ai_paste");
  // With the answer held, a report_error that waited for the response would never return, and the
  // test would stall before wait_received.
  hold(true);  // the service takes its time with the answer
  testing::internal::CaptureStderr();
  telemetry::report_error("Paste failed: Failed to create CGEventSource", std::nullopt);
  // report_error has returned while the service still holds the request.
  ASSERT_TRUE(wait_received(1));
  hold(false);
  auto got = received();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].path, "/api/telemetry/error");
  EXPECT_EQ(got[0].authorization, "Bearer secret-token");
  EXPECT_EQ(got[0].content_type, "application/json");
  // No duration member, because none was passed.
  EXPECT_EQ(got[0].body,
            R"({"error_type":"paste","error_message":"Paste failed: Failed to create CGEventSource",)"
            R"("app_version":"1.0.5","app_mode":"ai_paste"})");
  // Not even a log line is written on this path.
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
}

// The report waits for the service on no worker of the runtime: a runtime
// whose only worker stays busy still gets its report out.
TEST_F(TelemetrySendTest, OnARuntimeTheReportHoldsNoWorker) {
  // Uses the default token, since only the sending is under test here.
  sign_in();
  hold(true);
  fw::Runtime runtime(1, "test-worker");
  std::promise<bool> sent_while_busy;
  ASSERT_TRUE(runtime.spawn([&] {
    // The single worker then blocks in wait_received. If the send needed a free worker of this
    // runtime, it could not start, and the wait would end false after 20 s.
    telemetry::report_error("Recording too short", 0.25);
    sent_while_busy.set_value(wait_received(1));  // this worker stays taken meanwhile
  }));
  // The promise only reports back whether the request arrived while the worker was still taken.
  EXPECT_TRUE(sent_while_busy.get_future().get());
  hold(false);
  runtime.shutdown();
  auto got = received();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].body,
            R"({"error_type":"recording_short","error_message":"Recording too short","audio_duration_seconds":0.25,)"
            R"("app_version":"1.0.5","app_mode":"stt"})");
}

TEST_F(TelemetrySendTest, NothingIsSentWithoutAReadableToken) {
  // One message per classification, so no category is treated differently.
  const char* messages[] = {"Mic error: x", "Recording too short", "Failed to send transcription request",
                            "Clipboard error: y", "Paste failed: z", "anything"};
  testing::internal::CaptureStderr();
  // With no token stored, every category is dropped.
  for (const char* m : messages) report_on_runtime(m, 1.5);  // no token stored
  sign_in();
  // Makes every keychain read fail, even though a token is stored.
  kc::fail(kc::Op::Get, platform::keychain::Status::Failed);
  for (const char* m : messages) report_on_runtime(m, std::nullopt);  // the Keychain read fails
  // nullopt clears the injected failure, so the next read succeeds.
  kc::fail(kc::Op::Get, std::nullopt);
  // Writes raw bytes past save_token; a token that is not valid UTF-8 counts as unreadable.
  kc::put_item(auth::kKeychainService, auth::kKeychainAccount, "\xff\xfe");
  report_on_runtime("Mic error: x", std::nullopt);  // the token is not text
  // None of the three cases reached the service, and none of them logged anything.
  EXPECT_TRUE(received().empty());
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
}

TEST_F(TelemetrySendTest, EveryOutcomeIsSilent) {
  sign_in();
  testing::internal::CaptureStderr();
  // Each error status still means a request arrived, so three are expected below.
  for (int status : {500, 401, 404}) {
    {
      std::lock_guard lock(mu_);  // the service's thread reads it
      status_ = status;
    }
    report_on_runtime("Failed to send transcription request", 2.0);
  }
  // Waits for the three answered requests, so the final count of 3 shows that nothing later
  // arrived.
  ASSERT_TRUE(wait_received(3));
  // No service at all: the connection is refused.
  write_settings("http://127.0.0.1:1", "stt");
  report_on_runtime("Failed to send transcription request", 2.0);
  // A URL the client refuses, and a token that cannot go into a header.
  write_settings("not a url", "stt");
  report_on_runtime("x", std::nullopt);
  // A working URL again, so only the token's line break can keep this last report from arriving.
  write_settings(fmt::format("http://127.0.0.1:{}", port_), "stt");
  kc::put_item(auth::kKeychainService, auth::kKeychainAccount, "bad\r\nX-Injected: 1");
  report_on_runtime("x", std::nullopt);
  // Still three, since neither the refused connection, the bad URL nor the bad header produced a
  // request.
  EXPECT_EQ(received().size(), 3u);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
}

}  // namespace
