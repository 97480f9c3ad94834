// The application's command table as a page reaches it: names, argument
// reading and result forms, on the assembled application.

#include "src/app_assembly.hpp"
#include "src/config.hpp"
#include "tests/support/test_app.hpp"

#include "tests/support/fixtures.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>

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

// A repeated key is refused before the body runs, naming the argument, the
// command and the key; nothing is written.
TEST_F(CommandsTest, RepeatedKeysNameTheArgumentAndTheKey) {
  const std::string settings = call("get_settings_cmd")["value"].dump();
  const std::string with_repeat = settings.substr(0, settings.size() - 1) + R"(,"language":"fr"})";
  const std::string nested_repeat = settings.substr(0, settings.size() - 1) + R"(,"extra":[{"a":1,"a":2}]})";
  struct Case {
    std::string args;
    std::string error;
  };
  const std::vector<Case> cases = {
      {R"({"settings":)" + with_repeat + "}",
       "invalid args `settings` for command `save_settings_cmd`: duplicate key `language`"},
      {R"({"settings":)" + nested_repeat + "}", "invalid args `settings` for command `save_settings_cmd`: duplicate key `a`"},
      {R"({"settings":)" + settings + R"(,"settings":)" + settings + "}",
       "invalid args `settings` for command `save_settings_cmd`: duplicate key `settings`"},
  };
  for (const auto& c : cases) {
    Json r = app_->page_invoke_text("float", "save_settings_cmd", c.args);
    EXPECT_EQ(r["ok"], false) << c.args;
    EXPECT_EQ(r["error"], c.error);
  }
  // A page's long key comes back clipped, never at the size it was sent.
  const std::string long_key(100000, 'k');
  Json r = app_->page_invoke_text("float", "save_settings_cmd",
                                  R"({"settings":{")" + long_key + R"(":1,")" + long_key + R"(":2}})");
  const std::string error = r["error"];
  EXPECT_TRUE(error.starts_with("invalid args `settings` for command `save_settings_cmd`: duplicate key `kkk")) << error.substr(0, 200);
  EXPECT_LT(error.size(), 1000u);
  EXPECT_FALSE(std::filesystem::exists(config::config_dir().value() / config::kConfigFileName));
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
