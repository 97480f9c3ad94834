// The application's command table as a page reaches it: names, argument
// reading and result forms, on the assembled application.

#include "src/app_assembly.hpp"
#include "src/config.hpp"
#include "tests/support/test_app.hpp"

#include "tests/support/fixtures.hpp"
#include "tests/support/product_service.hpp"
#include "tests/support/silent_service.hpp"

#include "platform/fake/auto_launch_fake.hpp"
#include "platform/fake/cg_event_fake.hpp"
#include "platform/fake/keychain_fake.hpp"
#include "platform/fake/pasteboard_fake.hpp"
#include "src/auth.hpp"
#include "src/config.hpp"

#include <fstream>
#include <sys/file.h>
#include <sys/stat.h>
#include <fcntl.h>
#include <unistd.h>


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
  // The call on a thread of its own; `answered` counts it once it is answered.
  std::future<Json> call_apart(std::string cmd, Json args, std::atomic<int>& answered) {
    return std::async(std::launch::async, [this, cmd = std::move(cmd), args = std::move(args), &answered] {
      Json r = call(cmd, args);
      ++answered;
      return r;
    });
  }
  // Signed in with the product service at `api_url`, and the page's
  // receiver in place.
  void sign_in(const std::string& api_url) {
    config::Settings settings;
    settings.api_url = api_url;
    ASSERT_TRUE(config::save_settings(settings));
    ASSERT_TRUE(auth::save_token("header.payload.sig"));
    ASSERT_EQ(call("get_audio_level_cmd")["ok"], true);
  }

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

// The "Launch at login" switch takes effect as the settings are saved, on and
// off; a helper that fails leaves the settings saved.
TEST_F(CommandsTest, SavingTheSettingsAppliesLaunchAtLogin) {
  namespace al = platform::auto_launch;
  al::fake::reset();
  const std::string exe = std::filesystem::read_symlink("/proc/self/exe").string();
  Json settings = call("get_settings_cmd")["value"];
  auto save = [&](bool on) {
    settings["launch_at_login"] = on;
    return call("save_settings_cmd", {{"settings", settings}});
  };
  ASSERT_EQ(save(true)["ok"], true);
  EXPECT_EQ(al::fake::installed(), (std::map<std::string, std::string>{{"Quorvelin", exe}}));
  ASSERT_EQ(save(false)["ok"], true);
  EXPECT_TRUE(al::fake::installed().empty());

  al::fake::set_failures({.enable = true});
  EXPECT_EQ(save(true)["ok"], true);
  EXPECT_TRUE(al::fake::installed().empty());
  EXPECT_EQ(call("get_settings_cmd")["value"]["launch_at_login"], true);
  al::fake::reset();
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

TEST_F(CommandsTest, ChatArgumentsAreRefusedBeforeAnythingIsSent) {
  qv::testing::ProductService service;
  config::Settings settings;
  settings.api_url = service.url();
  ASSERT_TRUE(config::save_settings(settings));
  ASSERT_TRUE(auth::save_token("a.b.c"));
  const Json turn = {{"role", "user"}, {"content", "hi"}};
  struct Case {
    Json args;
    const char* key;
  };
  const Case cases[] = {
      {{{"history", Json::array()}}, "message"},
      {{{"message", 1}, {"history", Json::array()}}, "message"},
      {{{"message", "q"}}, "history"},
      {{{"message", "q"}, {"history", "user: hi"}}, "history"},
      {{{"message", "q"}, {"history", {{{"role", "user"}}}}}, "history"},
      {{{"message", "q"}, {"history", {{{"role", "user"}, {"content", 2}}}}}, "history"},
      {{{"message", "q"}, {"history", {turn, Json::array({"user", "a", "b"})}}}, "history"},
      {{{"message", "q"}, {"history", {turn}}, {"systemPrompt", 3}}, "systemPrompt"},
      {{{"message", "q"}, {"history", {turn}}, {"systemPrompt", {{"text", "x"}}}}, "systemPrompt"},
  };
  for (const auto& c : cases) {
    Json r = call("ai_chat_cmd", c.args);
    EXPECT_EQ(r["ok"], false) << c.args.dump();
    EXPECT_NE(r["error"].get<std::string>().find(fmt::format("`{}` for command `ai_chat_cmd`", c.key)),
              std::string::npos)
        << r.dump();
  }
  // A history member given twice is refused with the page's message.
  Json answers = Json::array();
  app_->on_main([&] {
    app_->host().set_page_receiver("island", [&](const std::string& text) { answers.push_back(Json::parse(text)); });
  });
  app_->host().page_post(
      "island", R"({"id":9,"cmd":"ai_chat_cmd","args":{"message":"q","history":[{"role":"user","role":"x","content":"c"}]}})");
  ASSERT_TRUE(app_->host().flush());
  ASSERT_EQ(answers.size(), 1u);
  EXPECT_EQ(answers[0]["ok"], false);
  EXPECT_TRUE(service.paths().empty());

  // Both history forms, and systemPrompt left out, reach the service (which
  // knows no chat: its 404 is the proof).
  Json r = call("ai_chat_cmd", {{"message", "q"}, {"history", {turn, Json::array({"assistant", "yes"})}}});
  EXPECT_EQ(r["ok"], false);
  EXPECT_EQ(r["error"].get<std::string>().rfind("AI chat request failed with status 404 Not Found: ", 0), 0u)
      << r.dump();
  auth::delete_token();
}

TEST_F(CommandsTest, AssistantCommandsAnswerAtTheBoundary) {
  // The tools run by their macOS names from PATH.
  qv::testing::TempDir bin{"qv-commands-bin"};
  qv::testing::PathPrepend on_path{bin.path()};
  auto tool = [&](const std::string& name, const std::string& script) {
    auto p = bin / name;
    std::ofstream(p) << "#!/bin/sh\n" << script << "\n";
    ::chmod(p.c_str(), 0755);
  };
  tool("osascript", "printf 'Finder\\n'");
  EXPECT_EQ(call("get_active_app")["value"], "Finder");
  tool("osascript", "printf 'denied\\n' >&2; exit 1");
  EXPECT_EQ(call("get_active_app")["error"], "Failed to get active app: osascript error: denied");
  EXPECT_EQ(call("take_screenshot_cmd")["error"],
            "Screenshot failed: screencapture failed: No such file or directory");

  // speak_text_cmd answers null at once: without `say`, and while `say` still speaks.
  Json silent = call("speak_text_cmd", {{"text", "hello"}});
  EXPECT_EQ(silent["ok"], true);
  EXPECT_EQ(silent["value"], nullptr);
  const auto gate = bin / "gate";
  std::ofstream(gate) << "";
  int gate_fd = ::open(gate.c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_EQ(::flock(gate_fd, LOCK_EX), 0);
  tool("say", "flock '" + gate.string() + "' true");
  Json spoken = call("speak_text_cmd", {{"text", "hello"}, {"voice", nullptr}});
  EXPECT_EQ(spoken["ok"], true);
  EXPECT_EQ(spoken["value"], nullptr);
  ::close(gate_fd);
  for (const auto& [args, key] : std::vector<std::pair<Json, const char*>>{
           {Json::object(), "text"}, {{{"text", 5}}, "text"}, {{{"text", "x"}, {"voice", 5}}, "voice"}}) {
    Json r = call("speak_text_cmd", args);
    EXPECT_EQ(r["ok"], false);
    EXPECT_NE(r["error"].get<std::string>().find(fmt::format("`{}` for command `speak_text_cmd`", key)),
              std::string::npos)
        << r.dump();
  }

  // accept_grammar_suggestion pastes whatever it is given, an empty text too.
  platform::pasteboard::fake::reset();
  platform::cg_event::fake::reset();
  platform::pasteboard::fake::set_focused_app({.document = "> "});
  EXPECT_EQ(call("accept_grammar_suggestion", {{"correctedText", "They're here."}})["value"], nullptr);
  EXPECT_EQ(platform::pasteboard::fake::document(), "> They're here.");
  EXPECT_EQ(call("accept_grammar_suggestion", {{"correctedText", ""}})["ok"], true);
  EXPECT_EQ(platform::pasteboard::fake::text(), "");
  Json missing = call("accept_grammar_suggestion");
  EXPECT_EQ(missing["ok"], false);
  EXPECT_NE(missing["error"].get<std::string>().find("`correctedText` for command `accept_grammar_suggestion`"),
            std::string::npos);
  platform::pasteboard::fake::set_failures({.write = true});
  EXPECT_EQ(call("accept_grammar_suggestion", {{"correctedText", "x"}})["error"], "Failed to set clipboard text");
  platform::pasteboard::fake::reset();
}

// Fifty uploads and an account request stalled at the service at once: all
// of them reach it (none waits for a worker), another command answers while
// every one still waits, and each ends with its own failure when the service
// goes.
TEST_F(CommandsTest, StalledUploadsHoldNoWorker) {
  qv::testing::SilentService service;
  ASSERT_NO_FATAL_FAILURE(sign_in(service.url()));

  constexpr int kUploads = 50;
  std::atomic<int> answered{0};
  std::vector<std::future<Json>> uploads;
  for (int i = 0; i < kUploads; ++i)
    uploads.push_back(call_apart("transcribe_cmd", {{"audio", Json::array({79, 103, 103, 83})}}, answered));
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

// Chat turns stalled at a silent service on both paths (the product service,
// then the gateway): all of them reach it, another command answers while
// every one still waits, and each ends with its own path's failure when the
// service goes.
TEST_F(CommandsTest, StalledChatsHoldNoWorker) {
  qv::testing::SilentService service;
  ASSERT_NO_FATAL_FAILURE(sign_in(service.url()));
  std::atomic<int> answered{0};
  auto chat = [&] { return call_apart("ai_chat_cmd", {{"message", "q"}, {"history", Json::array()}}, answered); };
  constexpr int kChatsPerPath = 25;
  std::vector<std::future<Json>> product_chats;
  for (int i = 0; i < kChatsPerPath; ++i) product_chats.push_back(chat());
  ASSERT_TRUE(service.wait_for_connections(kChatsPerPath));
  // The settings are read as each turn starts: these go to the gateway.
  config::Settings gateway = config::load_settings();
  gateway.openclaw_url = service.url();
  ASSERT_TRUE(config::save_settings(gateway));
  std::vector<std::future<Json>> gateway_chats;
  for (int i = 0; i < kChatsPerPath; ++i) gateway_chats.push_back(chat());
  ASSERT_TRUE(service.wait_for_connections(2 * kChatsPerPath));

  Json level = call("get_audio_level_cmd");
  EXPECT_EQ(level["ok"], true);
  EXPECT_EQ(answered.load(), 0);

  service.close();
  for (auto& [chats, error] : {std::pair{&product_chats, "Failed to send AI chat request"},
                               std::pair{&gateway_chats, "Failed to send request to OpenClaw"}}) {
    for (auto& c : *chats) {
      Json r = c.get();
      EXPECT_EQ(r["ok"], false);
      EXPECT_EQ(r["error"], error);
    }
  }
}
