// The application's command table as a page reaches it: names, argument
// reading and result forms, on the assembled application.

#include "src/app_assembly.hpp"
#include "tests/support/test_app.hpp"

#include "tests/support/fixtures.hpp"
#include "tests/support/silent_service.hpp"

#include "src/auth.hpp"
#include "src/config.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <vector>

using fw::Json;

namespace {

class CommandsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    app_ = std::make_unique<qv::testing::TestApp>([](fw::Builder& b) { ASSERT_TRUE(lib::assemble(b)); });
  }
  void TearDown() override {
    app_.reset();
  }
  Json call(const std::string& cmd, Json args = Json::object()) { return app_->page_invoke("float", cmd, args); }

  qv::testing::PrivateHome home_{"qv-commands"};
  std::unique_ptr<qv::testing::TestApp> app_;
};

}  // namespace

TEST_F(CommandsTest, SettingsTravelWholeAndInFieldOrder) {
  Json got = call("get_settings_cmd");
  ASSERT_EQ(got["ok"], true) << got.dump();
  Json settings = got["value"];
  ASSERT_TRUE(settings.is_object());
  EXPECT_EQ(settings.begin().key(), "recording_mode");
  settings["language"] = "de";
  ASSERT_EQ(call("save_settings_cmd", {{"settings", settings}})["ok"], true);
  EXPECT_EQ(call("get_settings_cmd")["value"]["language"], "de");

  // A settings object without a required key is refused as an argument.
  Json partial = settings;
  partial.erase("hotkey");
  Json refused = call("save_settings_cmd", {{"settings", partial}});
  EXPECT_EQ(refused["ok"], false);
  EXPECT_NE(refused["error"].get<std::string>().find("`settings` for command `save_settings_cmd`"), std::string::npos)
      << refused.dump();
  EXPECT_EQ(call("get_settings_cmd")["value"]["language"], "de");
}

TEST_F(CommandsTest, ResultFormsAtTheBoundary) {
  EXPECT_EQ(call("has_auth_token_marker")["value"], false);
  EXPECT_EQ(call("get_auth_token")["value"], nullptr);
  ASSERT_EQ(call("save_auth_token", {{"token", "abc.def.ghi"}})["ok"], true);
  EXPECT_EQ(call("get_auth_token")["value"], "abc.def.ghi");
  EXPECT_EQ(call("has_auth_token_marker")["value"], true);
  EXPECT_EQ(call("logout")["value"], nullptr);
  EXPECT_EQ(call("get_auth_token")["value"], nullptr);
  Json level = call("get_audio_level_cmd");
  EXPECT_EQ(level["value"], 0.0);
  // Failures are the body's plain message.
  Json stop = call("stop_recording_cmd");
  EXPECT_EQ(stop["ok"], false);
  EXPECT_EQ(stop["error"], "Not currently recording");
}

TEST_F(CommandsTest, ArgumentsAreCheckedBeforeAnyBodyRuns) {
  struct Case {
    const char* cmd;
    Json args;
    const char* key;
  };
  const Case cases[] = {
      {"save_auth_token", Json::object(), "token"},
      {"save_auth_token", {{"token", 7}}, "token"},
      {"transcribe_cmd", {{"audio", {1, 2, 256}}}, "audio"},
      {"transcribe_cmd", {{"audio", "AAAA"}}, "audio"},
      {"paste_text", {{"text", nullptr}}, "text"},
      {"save_settings_cmd", {{"settings", "{}"}}, "settings"},
  };
  for (const auto& c : cases) {
    Json r = call(c.cmd, c.args);
    EXPECT_EQ(r["ok"], false) << c.cmd;
    EXPECT_NE(r["error"].get<std::string>().find(fmt::format("`{}` for command `{}`", c.key, c.cmd)),
              std::string::npos)
        << r.dump();
  }
  EXPECT_EQ(call("get_auth_token")["value"], nullptr);  // no save ran
  for (const char* name : {"Logout", "logout ", "get_settings", "stop_and_transcribe"})
    EXPECT_EQ(call(name)["error"], fw::unknown_command_error(name)) << name;
}


// Fifty uploads and an account request stalled at the service at once: all
// of them reach it (none waits for a worker), another command answers while
// every one still waits, and each ends with its own failure when the service
// goes.
TEST_F(CommandsTest, StalledUploadsHoldNoWorker) {
  qv::testing::SilentService service;
  config::Settings settings;
  settings.api_url = service.url();
  ASSERT_TRUE(config::save_settings(settings));
  ASSERT_TRUE(auth::save_token("header.payload.sig"));
  ASSERT_EQ(call("get_audio_level_cmd")["ok"], true);  // the page's receiver is in place

  constexpr int kUploads = 50;
  std::atomic<int> answered{0};
  std::vector<std::future<Json>> uploads;
  for (int i = 0; i < kUploads; ++i)
    uploads.push_back(std::async(std::launch::async, [&] {
      Json r = call("transcribe_cmd", {{"audio", Json::array({79, 103, 103, 83})}});
      ++answered;
      return r;
    }));
  // The account request waits the same way.
  auto account = std::async(std::launch::async, [&] { return call("get_user_info"); });
  ASSERT_TRUE(service.wait_for_connections(kUploads + 1));
  Json level = call("get_audio_level_cmd");
  EXPECT_EQ(level["ok"], true);
  EXPECT_EQ(answered.load(), 0);

  service.close();
  Json who = account.get();
  EXPECT_EQ(who["ok"], false);
  EXPECT_EQ(who["error"], "Failed to reach API");
  for (auto& u : uploads) {
    Json r = u.get();
    EXPECT_EQ(r["ok"], false);
    EXPECT_EQ(r["error"], "Failed to send transcription request");
  }
}
