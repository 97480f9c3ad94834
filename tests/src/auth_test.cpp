/*
 * Tests the token store in auth: saving, reading, replacing and deleting the token through a fake
 * keychain, plus the marker file kept beside it under a private home directory. It also covers the
 * account request get_user_info sends to a loopback cpp-httplib server. Every test starts and ends
 * with fake::reset(), so stored items, injected failures and call hooks never carry over. marker()
 * builds the path the code is expected to use from the same home directory. UserInfoTest builds on
 * this fixture and saves settings whose api_url points at its server, so each request lands there.
 */
#include "src/auth.hpp"

#include "platform/fake/keychain_fake.hpp"
#include "src/config.hpp"

#include <fmt/format.h>
#include "tests/support/fixtures.hpp"

#include <gtest/gtest.h>
#include <httplib.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace fs = std::filesystem;
namespace fake = platform::keychain::fake;
using namespace std::chrono_literals;

namespace {

// The keychain service and account the token item is expected under; tests read fake::item with
// them directly to see what the code under test stored.
constexpr std::string_view kService = "com.quorvelin.desktop";
constexpr std::string_view kAccount = "jwt_token";

class AuthTest : public ::testing::Test {
 protected:
  // Resetting on both sides keeps an injected failure or hook left by one test from reaching the
  // next, whichever fixture it belongs to.
  void SetUp() override {
    fake::reset();
  }
  void TearDown() override {
    fake::reset();
  }
  fs::path marker() const { return fs::path(home_) / ".local/share/com.quorvelin.desktop/.auth_marker"; }
  // Reads the whole marker in binary; a missing file leaves the stream with nothing to copy, so
  // the result is an empty string.
  std::string marker_text() const {
    std::ifstream in(marker(), std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }
  // Must stay declared before home_: members are built in declaration order, and home_ reads
  // private_home_ when it is built.
  qv::testing::PrivateHome private_home_{"qv-auth"};
  const std::string home_ = private_home_.str();
};

}  // namespace

// Asking for the path must not create its folder, and with HOME unset the path becomes an error
// that has_auth_marker reads as "no marker" rather than failing.
TEST_F(AuthTest, MarkerPath) {
  EXPECT_EQ(*auth::auth_marker_path(), marker());
  EXPECT_FALSE(fs::exists(marker().parent_path()));
  ::unsetenv("HOME");
  auto p = auth::auth_marker_path();
  ASSERT_FALSE(p.has_value());
  EXPECT_EQ(p.error().message(), "Could not determine config directory");
  EXPECT_FALSE(auth::has_auth_marker());
}

TEST_F(AuthTest, SaveReadReplaceAndLogout) {
  // An empty keychain is a success holding an empty optional, not an error.
  EXPECT_EQ(auth::get_auth_token().value(), std::optional<std::string>{});  // nothing stored: null, not an error
  EXPECT_EQ(auth::has_auth_token_marker(), false);

  // Leading and trailing blanks must come back unchanged, so nothing on the save or read path
  // trims the token.
  const std::string first = "  eyJ.first.token \t";  // spaces survive
  ASSERT_TRUE(auth::save_auth_token(first).has_value());
  EXPECT_EQ(fake::item(kService, kAccount), first);
  EXPECT_EQ(auth::get_auth_token().value(), std::optional<std::string>(first));
  EXPECT_EQ(marker_text(), "1");
  EXPECT_EQ(auth::has_auth_token_marker(), true);
  // The marker's folder is the settings folder: owner-only.
  EXPECT_EQ(fs::status(marker().parent_path()).permissions() & fs::perms::all, fs::perms::owner_all);

  // A second save replaces the item instead of adding one, and leaves the marker as it was.
  ASSERT_TRUE(auth::save_auth_token("second").has_value());
  EXPECT_EQ(auth::get_auth_token().value(), std::optional<std::string>("second"));
  EXPECT_EQ(fake::item_count(), 1u);
  EXPECT_EQ(marker_text(), "1");

  // Logout removes both the item and the marker, and a second logout with nothing stored still
  // succeeds.
  ASSERT_TRUE(auth::logout().has_value());
  EXPECT_EQ(auth::has_auth_token_marker(), false);
  EXPECT_EQ(auth::get_auth_token().value(), std::optional<std::string>{});
  EXPECT_EQ(fake::item_count(), 0u);
  EXPECT_TRUE(auth::logout().has_value());  // with nothing stored too
}

TEST_F(AuthTest, TokenBytesUnchanged) {
  // Mixed bytes, including a newline, a control byte and double quotes, must round-trip through
  // save_token and get_token byte for byte.
  const std::string token = "h\xC3\xA9\n\x01 \"x\"";
  ASSERT_TRUE(auth::save_token(token).has_value());
  EXPECT_EQ(fake::item(kService, kAccount), token);
  EXPECT_EQ(auth::get_token().value(), token);
}

// Failures set with fake::fail stay active until cleared with std::nullopt. The Delete failure set
// here is therefore still active at the final logout, which must succeed anyway.
TEST_F(AuthTest, SaveFailuresAndTheMarker) {
  // The add refused: the save fails and the marker stays as it was.
  fake::fail(fake::Op::Add, platform::keychain::Status::Failed);
  auto saved = auth::save_auth_token("t");
  ASSERT_FALSE(saved.has_value());
  EXPECT_EQ(saved.error(), "Failed to save token to macOS Keychain");
  EXPECT_FALSE(fs::exists(marker()));

  // A failing delete step is ignored; an add that meets an item replaces it.
  fake::fail(fake::Op::Add, std::nullopt);
  // Seeds an existing item so the save's add meets a duplicate and has to replace it.
  fake::put_item(kService, kAccount, "old");
  fake::fail(fake::Op::Delete, platform::keychain::Status::Failed);
  ASSERT_TRUE(auth::save_auth_token("new").has_value());
  EXPECT_EQ(fake::item(kService, kAccount), "new");
  EXPECT_TRUE(fs::exists(marker()));

  // Replacing fails too: the save fails.
  fake::fail(fake::Op::Update, platform::keychain::Status::Failed);
  // "new" is still stored, so the add meets it and the failing Update decides the result.
  EXPECT_EQ(auth::save_auth_token("newer").error(), "Failed to save token to macOS Keychain");

  // Logout never fails, even when the keychain refuses.
  EXPECT_TRUE(auth::logout().has_value());
  // The marker goes even though the keychain delete is still failing.
  EXPECT_FALSE(fs::exists(marker()));
}

// A regular file sits where the settings folder belongs, so the marker cannot be written. The save
// still reports success because the keychain write worked, and the marker error is not passed on.
TEST_F(AuthTest, MarkerWriteFailureStillSaves) {
  // The settings folder's place is taken by a file: no marker can be written.
  fs::create_directories(marker().parent_path().parent_path());
  std::ofstream(marker().parent_path()) << "x";
  ASSERT_TRUE(auth::save_auth_token("t").has_value());
  EXPECT_EQ(auth::get_auth_token().value(), std::optional<std::string>("t"));
  EXPECT_FALSE(auth::has_auth_marker());
}

// The marker and the keychain item are checked independently: has_auth_token_marker looks only at
// the file, get_auth_token only at the keychain.
TEST_F(AuthTest, MixedStates) {
  // A marker without an item.
  fs::create_directories(marker().parent_path());
  std::ofstream(marker()) << "1";
  EXPECT_EQ(auth::has_auth_token_marker(), true);
  EXPECT_EQ(auth::get_auth_token().value(), std::optional<std::string>{});
  // An item without a marker.
  fs::remove(marker());
  fake::put_item(kService, kAccount, "tok");
  EXPECT_EQ(auth::has_auth_token_marker(), false);
  EXPECT_EQ(auth::get_auth_token().value(), std::optional<std::string>("tok"));
  // Anything at the path counts as the marker.
  fs::create_directories(marker());
  EXPECT_TRUE(auth::has_auth_marker());
}

// A failing keychain read is reported as no token. Bytes that are not valid UTF-8 are an error,
// and get_user_info passes that error on unchanged instead of "Not logged in".
TEST_F(AuthTest, ReadFailuresAreNoTokenButBadUtf8IsAnError) {
  fake::put_item(kService, kAccount, "tok");
  fake::fail(fake::Op::Get, platform::keychain::Status::Failed);
  EXPECT_EQ(auth::get_auth_token().value(), std::optional<std::string>{});
  fake::fail(fake::Op::Get, std::nullopt);

  fake::put_item(kService, kAccount, "bad \xFF\xFE");
  EXPECT_EQ(auth::get_auth_token().error(), "Token in Keychain is not valid UTF-8");
  EXPECT_EQ(auth::get_user_info().error(), "Token in Keychain is not valid UTF-8");
}

// Eight threads each save the same token 100 times, 800 saves in all, with a 50 µs pause before
// each Delete, Add and Update. Zero failures is only reachable if auth serialises its saves.
TEST_F(AuthTest, OverlappingSavesNeverFail) {
  // Without serialising, a save's add (Duplicate) and its replace (NotFound)
  // can straddle another thread's change of the item, failing that save.
  // Pauses before each step widen the window a real keychain has anyway.
  for (auto op : {fake::Op::Delete, fake::Op::Add, fake::Op::Update})
    fake::on_call(op, [] { std::this_thread::sleep_for(50us); });
  // Atomic because all eight threads may count a failure at once.
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t)
    threads.emplace_back([&] {
      for (int i = 0; i < 100; ++i)
        if (!auth::save_token("same-token")) ++failures;
    });
  for (auto& t : threads) t.join();
  EXPECT_EQ(failures.load(), 0);
  EXPECT_EQ(fake::item(kService, kAccount), "same-token");
}

// The Add hook clears itself and then seeds a foreign item, so it runs only once. The save's add
// meets that item, and its update must replace it. The expected call log is exactly Add then
// Update.
TEST_F(AuthTest, SaveSerialisedEvenWhenAnotherSaveAddsFirst) {
  // A save whose add meets an item added by someone else replaces it.
  fake::on_call(fake::Op::Add, [] {
    fake::on_call(fake::Op::Add, nullptr);
    fake::put_item(kService, kAccount, "from elsewhere");
  });
  ASSERT_TRUE(auth::save_token("mine").has_value());
  EXPECT_EQ(fake::item(kService, kAccount), "mine");
  auto calls = fake::calls();
  EXPECT_EQ(calls, (std::vector<fake::Op>{fake::Op::Add, fake::Op::Update}));
}

// A save that fails never costs the user the token stored before it.
TEST_F(AuthTest, AFailedReplacementKeepsTheOldToken) {
  ASSERT_TRUE(auth::save_token("old").has_value());
  for (auto op : {fake::Op::Add, fake::Op::Update}) {
    SCOPED_TRACE(static_cast<int>(op));
    fake::fail(op, platform::keychain::Status::Failed);
    EXPECT_EQ(auth::save_auth_token("new").error(), "Failed to save token to macOS Keychain");
    // Cleared before the checks so the read-back is not hit by the injected failure and the next
    // iteration starts clean.
    fake::fail(op, std::nullopt);
    EXPECT_EQ(fake::item(kService, kAccount), "old");
    EXPECT_EQ(auth::get_auth_token().value(), std::optional<std::string>("old"));
    EXPECT_TRUE(auth::has_auth_marker());
  }
}

// ---------------------------------------------------------------------------
// The account request against a loopback product service.

class UserInfoTest : public AuthTest {
 protected:
  void SetUp() override {
    AuthTest::SetUp();
    // The handler runs on the server's threads, so the hit count and last request are written
    // under mu_ and read through hits().
    server_.Get("/api/auth/me", [this](const httplib::Request& req, httplib::Response& res) {
      {
        std::lock_guard lock(mu_);
        ++hits_;
        last_ = req;
      }
      // The pause comes after the hit is recorded, so a test can see that a request arrived while
      // its answer is still held back.
      if (delay_ > 0ms) std::this_thread::sleep_for(delay_);
      res.status = status_;
      res.set_content(body_, "application/json");
    });
    // Answers with a redirect to the real endpoint, so a test can show that redirects are not
    // followed.
    server_.Get("/elsewhere/api/auth/me", [this](const httplib::Request&, httplib::Response& res) {
      res.set_redirect(fmt::format("http://localhost:{}/api/auth/me", port_));
    });
    // Binds a free loopback port and then listens on a separate thread. The wait below keeps
    // requests from being sent before the server is listening.
    port_ = server_.bind_to_any_port("127.0.0.1");
    ASSERT_GT(port_, 0);
    thread_ = std::thread([this] { server_.listen_after_bind(); });
    while (!server_.is_running()) std::this_thread::sleep_for(1ms);
    use_api_url(origin());
  }
  // stop() must come before join(), since listen_after_bind returns only once the server stops.
  // The base TearDown runs last so the fakes are reset afterwards.
  void TearDown() override {
    server_.stop();
    thread_.join();
    AuthTest::TearDown();
  }
  std::string origin() const { return fmt::format("http://127.0.0.1:{}", port_); }
  // Saves a full Settings with only api_url set. An ASSERT failure here returns only from this
  // helper, not from the calling test.
  void use_api_url(std::string url) {
    config::Settings s;
    s.api_url = std::move(url);
    ASSERT_TRUE(config::save_settings(s).has_value());
  }
  int hits() {
    std::lock_guard lock(mu_);
    return hits_;
  }

  httplib::Server server_;
  std::thread thread_;
  int port_ = 0;
  std::mutex mu_;
  int hits_ = 0;
  httplib::Request last_;
  int status_ = 200;
  std::string body_ = R"({"success":true,"data":{"email":"a@b.test","subscriptionPlan":"pro"}})";
  std::chrono::milliseconds delay_{0};
};

TEST_F(UserInfoTest, SendsOneRequestWithTheBearerToken) {
  ASSERT_TRUE(auth::save_token("tok.en").has_value());
  // Three trailing slashes must still produce the path /api/auth/me, so every trailing slash is
  // removed before the path is appended.
  use_api_url(origin() + "///");  // every trailing "/" removed, none added
  auto info = auth::get_user_info();
  ASSERT_TRUE(info.has_value()) << info.error();
  EXPECT_EQ(*info, (auth::UserInfo{"a@b.test", "pro"}));
  // user_info_to_json writes exactly the two fields, in this order.
  EXPECT_EQ(auth::user_info_to_json(*info).dump(), R"({"email":"a@b.test","subscriptionPlan":"pro"})");
  EXPECT_EQ(hits(), 1);
  EXPECT_EQ(last_.path, "/api/auth/me");
  EXPECT_EQ(last_.method, "GET");
  EXPECT_EQ(last_.get_header_value("Authorization"), "Bearer tok.en");
  EXPECT_EQ(last_.body, "");
}

// With no token, or with a keychain read that fails, get_user_info errors before any request is
// sent.
TEST_F(UserInfoTest, NoTokenSendsNothing) {
  EXPECT_EQ(auth::get_user_info().error(), "Not logged in");
  fake::put_item(kService, kAccount, "t");
  fake::fail(fake::Op::Get, platform::keychain::Status::Failed);  // an unreadable keychain reads as none
  EXPECT_EQ(auth::get_user_info().error(), "Not logged in");
  EXPECT_EQ(hits(), 0);
}

// An empty or unparsable api_url, and tokens holding a control character, all fail with the same
// message before anything reaches the server.
TEST_F(UserInfoTest, RequestsThatCannotBeMade) {
  ASSERT_TRUE(auth::save_token("t").has_value());
  use_api_url("");
  EXPECT_EQ(auth::get_user_info().error(), "Failed to reach API");
  use_api_url("not a url");
  EXPECT_EQ(auth::get_user_info().error(), "Failed to reach API");

  use_api_url(origin());
  // The NUL case is built with an explicit length of 4, since a plain literal would end at the
  // NUL.
  for (std::string bad : std::vector<std::string>{"line\nbreak", "carriage\rreturn", std::string("nul\0", 4), "bell\x07"}) {
    fake::put_item(kService, kAccount, bad);
    EXPECT_EQ(auth::get_user_info().error(), "Failed to reach API");
  }
  EXPECT_EQ(hits(), 0);

  // Nothing listening.
  fake::put_item(kService, kAccount, "t");
  server_.stop();
  thread_.join();
  // Gives TearDown a joinable thread again, because the server thread has already been joined.
  thread_ = std::thread([] {});
  EXPECT_EQ(auth::get_user_info().error(), "Failed to reach API");
}

// Each row sets the server's status and body for one call. An empty expect means success with
// email "e" and plan "free". The token must be unchanged afterwards.
TEST_F(UserInfoTest, StatusesAndBodies) {
  ASSERT_TRUE(auth::save_token("t").has_value());
  struct Row {
    int status;
    std::string body;
    std::string expect;  // an error message, or "" for success
  };
  // A status outside 2xx is reported with its reason phrase, and 201 succeeds. "success" must be a
  // boolean, but false still succeeds. Null or missing data gives "Missing data", while an array
  // gives a parse error. Duplicate keys are refused only where their values are read. For size,
  // the wrapper adds 72 bytes: 16,777,216 pad bytes pass the 16 MiB bound, while 16,777,016 + 72 =
  // 16,777,088 stays under it.
  const std::vector<Row> rows = {
      {401, R"({"error":"x"})", "API returned status 401 Unauthorized"},
      {403, "", "API returned status 403 Forbidden"},
      {500, "oops", "API returned status 500 Internal Server Error"},
      {599, "", "API returned status 599 <unknown status code>"},
      {302, "", "API returned status 302 Found"},
      {200, R"({"success":true})", "Missing data in /me response"},
      {200, R"({"success":true,"data":null})", "Missing data in /me response"},
      {200, R"({"success":false,"data":{"email":"e","subscriptionPlan":"free"}})", ""},
      {201, R"({"success":true,"data":{"email":"e","subscriptionPlan":"free"},"x":[{"y":1,"y":2}]})", ""},
      {200, R"({"success":true,"data":{"subscriptionPlan":"free","email":"e","extra":{"nested":true}}})", ""},
      {200, R"({"data":{"email":"e","subscriptionPlan":"free"}})", "Failed to parse /me response"},
      {200, R"({"success":true,"data":{"email":"e"}})", "Failed to parse /me response"},
      {200, R"({"success":true,"data":{"email":null,"subscriptionPlan":"free"}})", "Failed to parse /me response"},
      {200, R"({"success":"yes","data":{"email":"e","subscriptionPlan":"free"}})", "Failed to parse /me response"},
      {200, R"({"success":true,"success":true,"data":null})", "Failed to parse /me response"},
      {200, R"({"success":true,"data":{"email":"e","email":"f","subscriptionPlan":"p"}})",
       "Failed to parse /me response"},
      {200, R"({"success":true,"data":[]})", "Failed to parse /me response"},
      {200, "not json", "Failed to parse /me response"},
      {200, "", "Failed to parse /me response"},
      {200, R"({"success":true,"data":null} trailing)", "Failed to parse /me response"},
      // Deep nesting: refused where it would be kept, stepped over where skipped.
      {200, R"({"success":true,"data":{"email":)" + std::string(40000, '[') + std::string(40000, ']') + "}}",
       "Failed to parse /me response"},
      {200, R"({"success":true,"data":{"email":"e","subscriptionPlan":"free"},"x":)" + std::string(40000, '[') +
                std::string(40000, ']') + "}",
       ""},
      // The body is bounded like the transcription answer's (16 MiB).
      {200, R"({"success":true,"data":{"email":"e","subscriptionPlan":"free"},"pad":")" + std::string(16 << 20, 'p') + "\"}",
       "Failed to parse /me response"},
      {200, R"({"success":true,"data":{"email":"e","subscriptionPlan":"free"},"pad":")" + std::string((16 << 20) - 200, 'p') + "\"}",
       ""},
  };
  for (const Row& r : rows) {
    status_ = r.status;
    body_ = r.body;
    auto info = auth::get_user_info();
    if (r.expect.empty()) {
      // Only the first 80 bytes are printed, since some bodies are 16 MiB.
      ASSERT_TRUE(info.has_value()) << r.body.substr(0, 80) << ": " << info.error();
      EXPECT_EQ(*info, (auth::UserInfo{"e", "free"}));
    } else {
      ASSERT_FALSE(info.has_value()) << r.status << " " << r.body.substr(0, 80);
      EXPECT_EQ(info.error(), r.expect) << r.status << " " << r.body.substr(0, 80);
    }
  }
  // Nothing changed the token.
  EXPECT_EQ(auth::get_auth_token().value(), std::optional<std::string>("t"));
}

TEST_F(UserInfoTest, RedirectsAreNotFollowed) {
  ASSERT_TRUE(auth::save_token("secret-token").has_value());
  use_api_url(origin() + "/elsewhere");
  // The redirect comes back as an error, and zero hits shows the token never reached the redirect
  // target.
  EXPECT_EQ(auth::get_user_info().error(), "API returned status 302 Found");
  EXPECT_EQ(hits(), 0);  // the token went nowhere else
}

// One request stalls 11 s before its head, the other stalls 11 s after 16 body bytes. Running both
// at once keeps the test near 10 s instead of 20. A stalled head reads as unreachable, and a
// stalled body as a parse failure.
TEST_F(UserInfoTest, NoAnswerWithinTenSeconds) {
  // Both cases run at once: the 10 s limit is the request's own.
  server_.Get("/stalled-body/api/auth/me", [](const httplib::Request&, httplib::Response& res) {
    res.set_chunked_content_provider("application/json", [](size_t, httplib::DataSink& sink) {
      sink.write(R"({"success":true,)", 16);
      std::this_thread::sleep_for(11s);
      sink.done();
      return true;
    });
  });
  ASSERT_TRUE(auth::save_token("t").has_value());
  delay_ = 11s;
  std::string no_head, no_body;
  std::thread head_case([&] { no_head = auth::get_user_info().error(); });
  // That request has read the settings once the service has it in hand.
  for (int i = 0; i < 60000 && hits() == 0; ++i) std::this_thread::sleep_for(1ms);
  ASSERT_EQ(hits(), 1);
  use_api_url(origin() + "/stalled-body");
  no_body = auth::get_user_info().error();
  head_case.join();
  EXPECT_EQ(no_head, "Failed to reach API");
  EXPECT_EQ(no_body, "Failed to parse /me response");
}
