// The whole application on the headless host, driven as a user would: a
// sign-in link from a second process, then dictations started and stopped
// by the float button, the tray and the shortcut in both modes, through the
// scripted microphone and the loopback product service, ending with the
// transcript in the scripted focused application.

#include "platform/fake/audio_input_fake.hpp"
#include "platform/fake/pasteboard_fake.hpp"
#include "platform/hotkey_parse.hpp"
#include "src/auth.hpp"
#include "src/hotkey.hpp"
#include "tests/support/product_service.hpp"
#include "tests/support/shell_app.hpp"

#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>

#include <cmath>
#include <thread>

extern char** environ;

using qv::testing::ProductService;
using qv::testing::ShellApp;
namespace mic = platform::audio_input::fake;
namespace board = platform::pasteboard::fake;

namespace {

// 1.2 s of a 440 Hz tone, 48 kHz stereo, in 10 ms buffers.
std::vector<mic::Buffer> tone() {
  std::vector<mic::Buffer> out;
  for (int b = 0; b < 120; ++b) {
    std::vector<float> buf(480 * 2);
    for (int i = 0; i < 480; ++i) buf[2 * i] = buf[2 * i + 1] = 0.3f * std::sin(2 * M_PI * 440 * (b * 480 + i) / 48000.0);
    out.emplace_back(std::move(buf));
  }
  return out;
}

int run_quorvelin(const std::string& runtime_dir, const std::string& url) {
  std::vector<std::string> env;
  for (char** e = environ; *e; ++e)
    if (!std::string_view(*e).starts_with("XDG_RUNTIME_DIR=")) env.emplace_back(*e);
  env.push_back("XDG_RUNTIME_DIR=" + runtime_dir);
  std::vector<char*> envp;
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  std::string exe = QV_QUORVELIN_EXE, arg = url;
  char* argv[] = {exe.data(), arg.data(), nullptr};
  pid_t pid;
  if (posix_spawn(&pid, exe.c_str(), nullptr, nullptr, argv, envp.data()) != 0) return -1;
  int status = 0;
  waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

}  // namespace

TEST(ShellIntegration, SignInThenDictateFromEveryTrigger) {
  ProductService service;
  service.on_transcribe([](const qv::testing::TranscribeUpload& up) {
    if (!up.decoded()) return qv::testing::Answer{422, R"({"success":false})"};
    return qv::testing::Answer{200, ProductService::success_body("hello world")};
  });
  qv::testing::TempDir runtime("qv-rt");
  auto claim = fw::claim_single_instance(
      {.app_id = "com.quorvelin.desktop", .schemes = {"quorvelin"}, .runtime_dir = runtime.path()}, 0, nullptr);
  ASSERT_TRUE(claim) << claim.error().message();
  ASSERT_FALSE(claim->handed_over);

  config::Settings s;
  s.api_url = service.url();
  s.auto_paste = true;
  ShellApp shell(ShellApp::Options{.settings = s,
                                   .signed_in = false,
                                   .context = [](fw::Context& c) { c.deep_link_schemes = {"quorvelin"}; },
                                   .deep_link_listener = claim->listener});
  ASSERT_EQ(shell.tray_item("record")->text, "Login Required");
  shell.app().record();

  // The browser hands the token over by starting a second instance.
  const std::string token = qv::testing::signed_in_jwt();
  ASSERT_EQ(run_quorvelin(runtime.path().string(), "quorvelin://auth?token=" + token), 0);
  ASSERT_TRUE(shell.app().wait_until([](const auto& events) {
    return std::any_of(events.begin(), events.end(), [](const fw::Event& e) { return e.name == "auth-token-received"; });
  }));
  EXPECT_EQ(auth::get_token().value_or(std::nullopt), token);
  auto record = shell.tray_item("record");
  EXPECT_EQ(record->text, "Start Recording");
  EXPECT_TRUE(record->enabled);

  board::set_focused_app({"Notes: ", std::nullopt});
  auto dictate = [&](std::function<void()> start, std::function<void()> stop) {
    std::size_t results = 0;
    const std::size_t pastes = board::pastes_answered();
    for (const auto& e : shell.app().events()) results += e.name == "transcription-result";
    start();
    shell.host().flush();
    ASSERT_TRUE(hotkey::IS_RECORDING.load());
    EXPECT_EQ(shell.tray_item("record")->text, "Stop Recording");
    ASSERT_TRUE(mic::deliver(tone()));
    stop();
    ASSERT_TRUE(shell.app().wait_until([&](const auto& events) {
      std::size_t n = 0;
      for (const auto& e : events) n += e.name == "transcription-result";
      return n == results + 1;
    }));
    // The paste follows the result after its 100 ms on the main thread.
    for (int i = 0; i < 2000 && board::pastes_answered() == pastes; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    EXPECT_EQ(board::pastes_answered(), pastes + 1);
  };
  const uint32_t shortcut = platform::hotkey::parse("CmdOrCtrl+M")->id();
  // The float button, then the tray item.
  dictate([&] { ASSERT_TRUE(shell.handle().emit("float-icon-clicked")); },
          [&] { shell.host().click_menu_item("record"); });
  // The shortcut in toggle mode.
  dictate([&] { shell.host().fire_shortcut(shortcut, fw::ShortcutState::Pressed); },
          [&] {
            shell.host().fire_shortcut(shortcut, fw::ShortcutState::Released);  // ignored
            shell.host().fire_shortcut(shortcut, fw::ShortcutState::Pressed);
          });
  // The shortcut as push-to-talk.
  s.recording_mode = config::RecordingMode::PushToTalk;
  ASSERT_TRUE(config::save_settings(s));
  dictate([&] { shell.host().fire_shortcut(shortcut, fw::ShortcutState::Pressed); },
          [&] { shell.host().fire_shortcut(shortcut, fw::ShortcutState::Released); });

  EXPECT_EQ(board::document(), "Notes: hello worldhello worldhello world");
  EXPECT_EQ(shell.tray_item("record")->text, "Start Recording");
  EXPECT_FALSE(hotkey::IS_RECORDING.load());
}
