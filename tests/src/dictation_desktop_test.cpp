// Whole dictations with the real `quorvelin` executable on a private
// desktop, driven as a person would: the shortcut pressed with xdotool, the
// float clicked, push-to-talk held with the X server's autorepeat on,
// espeak-ng speech played into the virtual microphone, the transcript
// arriving in another application's GTK text field; the agent flow's
// selection read leaving the user's clipboard image in place; and sign-in
// through a browser's link handed to the running instance by xdg-open.

#include "tests/support/desktop_app.hpp"
#include "tests/support/text_field.hpp"
#include "tests/support/x_display.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <sys/wait.h>

#include <fstream>

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using qv::testing::DesktopApp;
using qv::testing::run_tool;
using qv::testing::TextFieldApp;
using qv::testing::wait_for;

constexpr const char* kToken = qv::testing::kSignInToken;
constexpr const char* kTranscript = "Dictated on the desktop.";

config::Settings settings(config::RecordingMode mode = config::RecordingMode::Toggle, const std::string& app_mode = "stt") {
  config::Settings s;
  s.recording_mode = mode;
  s.app_mode = app_mode;
  s.tts_enabled = false;  // agent replies are not read aloud into the microphone
  return s;
}

#define REQUIRE_DESKTOP(app)                                        \
  if (!(app).error().empty()) GTEST_SKIP() << (app).error();        \
  ASSERT_TRUE((app).start()) << (app).stderr_text()

// A key as a person presses it: down, and later up.
void key(const std::string& direction, const std::string& keys) {
  auto r = run_tool("xdotool", {direction, keys});
  ASSERT_EQ(r.status, 0) << r.err;
}
void press_shortcut() {
  key("keydown", "ctrl+m");
  key("keyup", "ctrl+m");
}

// The one upload holds the speech: a valid Ogg Opus stream that decodes to
// sound, with the sign-in token and the language.
void expect_speech_upload(const qv::testing::TranscribeUpload& up, double min_seconds) {
  EXPECT_EQ(up.authorization, std::string("Bearer ") + kToken);
  ASSERT_TRUE(up.multipart_ok);
  const auto* file = up.part("file");
  ASSERT_NE(file, nullptr);
  EXPECT_EQ(file->filename, "recording.ogg");
  EXPECT_EQ(file->content_type, "audio/ogg");
  EXPECT_EQ(up.language(), std::optional<std::string>("en"));
  ASSERT_TRUE(up.decoded()) << "libopusfile error " << up.open_error;
  EXPECT_EQ(up.channels, 1);
  EXPECT_GE(up.seconds(), min_seconds);
  EXPECT_GT(up.rms, 0.01) << "the recording is silent";
}

void expect_clean_end(DesktopApp& app) {
  auto status = app.stop();
  ASSERT_TRUE(status) << "no end within 60 s of SIGTERM";
  EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << *status << "\n" << app.stderr_text();
}

TEST(DictationDesktop, TheShortcutRecordsSpeechAndTheTranscriptLandsInTheFocusedField) {
  DesktopApp app({settings(), kToken});
  app.service().answer_transcript(kTranscript);
  REQUIRE_DESKTOP(app);
  ASSERT_TRUE(app.wait_tray_label("Start Recording"));
  qv::testing::TempDir dir("qv-field");
  TextFieldApp field(dir.path(), "");

  press_shortcut();
  ASSERT_TRUE(app.wait_tray_label("Stop Recording")) << app.stderr_text();
  ASSERT_TRUE(app.speak("Hello, this is a dictation on the desktop."));
  press_shortcut();

  ASSERT_TRUE(app.service().wait_for_uploads(1, 60s)) << app.stderr_text();
  EXPECT_TRUE(field.wait_text(kTranscript)) << field.text() << "\n" << app.stderr_text();
  auto uploads = app.service().uploads();
  ASSERT_EQ(uploads.size(), 1u);
  expect_speech_upload(uploads[0], 1.5);
  // The transcript stays on the clipboard after the paste.
  EXPECT_EQ(app.clipboard(), kTranscript);
  EXPECT_TRUE(app.wait_tray_label("Start Recording"));
  EXPECT_TRUE(app.service().reports().empty()) << app.service().reports()[0].body;
  expect_clean_end(app);
}

TEST(DictationDesktop, ClickingTheFloatStartsAndStopsADictation) {
  DesktopApp app({settings(), kToken});
  app.service().answer_transcript(kTranscript);
  REQUIRE_DESKTOP(app);
  auto float_win = app.window("Quorvelin", 64, 64);
  ASSERT_TRUE(float_win);
  qv::testing::TempDir dir("qv-field");
  TextFieldApp field(dir.path(), "");
  auto click_float = [&] {
    // XTest requests are handled in order: the press lands where the
    // pointer went (a --sync move onto where the pointer already is waits).
    auto r = run_tool("xdotool", {"mousemove", std::to_string(float_win->x + 32),
                                  std::to_string(float_win->y + 32), "click", "1"});
    ASSERT_EQ(r.status, 0) << r.err;
  };

  click_float();
  ASSERT_TRUE(app.wait_tray_label("Stop Recording")) << app.stderr_text();
  ASSERT_TRUE(app.speak("A dictation started from the button."));
  click_float();

  ASSERT_TRUE(app.service().wait_for_uploads(1, 60s)) << app.stderr_text();
  EXPECT_TRUE(field.wait_text(kTranscript)) << field.text() << "\n" << app.stderr_text();
  auto uploads = app.service().uploads();
  ASSERT_EQ(uploads.size(), 1u);
  expect_speech_upload(uploads[0], 1.0);
  EXPECT_EQ(app.clipboard(), kTranscript);
  expect_clean_end(app);
}

TEST(DictationDesktop, PushToTalkHeldWithAutorepeatIsOneRecording) {
  DesktopApp app({settings(config::RecordingMode::PushToTalk), kToken});
  app.service().answer_transcript(kTranscript);
  REQUIRE_DESKTOP(app);
  // A fast autorepeat: a held key repeats every 33 ms after 200 ms.
  ASSERT_EQ(run_tool("xset", {"r", "on"}).status, 0);
  ASSERT_EQ(run_tool("xset", {"r", "rate", "200", "30"}).status, 0);
  qv::testing::TempDir dir("qv-field");
  TextFieldApp field(dir.path(), "");

  key("keydown", "ctrl+m");
  ASSERT_TRUE(app.wait_tray_label("Stop Recording")) << app.stderr_text();
  // Held through the speech, far past the repeat delay.
  ASSERT_TRUE(app.speak("Held down while speaking."));
  key("keyup", "ctrl+m");

  ASSERT_TRUE(app.service().wait_for_uploads(1, 60s)) << app.stderr_text();
  EXPECT_TRUE(field.wait_text(kTranscript)) << field.text() << "\n" << app.stderr_text();
  EXPECT_TRUE(app.wait_tray_label("Start Recording"));
  // Repeats that restarted the recording would each have made a recording
  // too short to send (a report) or an upload and a paste of their own.
  auto uploads = app.service().uploads();
  ASSERT_EQ(uploads.size(), 1u);
  expect_speech_upload(uploads[0], 1.0);
  EXPECT_TRUE(app.service().reports().empty()) << app.service().reports()[0].body;
  EXPECT_EQ(field.text(), kTranscript);
  expect_clean_end(app);
}

// In the agent modes the island's page reads the selection of the focused
// application for the agent's context, after a dictation with the shortcut.
TEST(DictationDesktop, TheAgentFlowsSelectionReadLeavesTheClipboardImageInPlace) {
  DesktopApp app({settings(config::RecordingMode::Toggle, "ai_paste"), kToken});
  app.service().answer_transcript("Make this shorter.");
  REQUIRE_DESKTOP(app);
  qv::testing::TempDir dir("qv-field");
  const std::string selected = "the words the user selected";
  TextFieldApp field(dir.path(), selected);
  // The user's clipboard holds an image (every byte value in it).
  std::string png = "\x89PNG\r\n\x1a\n";
  for (int i = 0; i < 256; ++i) png.push_back(char(i));
  std::ofstream(dir.path() / "user.png", std::ios::binary) << png;
  qv::testing::XclipOwner user_copy("CLIPBOARD", "image/png", dir.path() / "user.png");
  ASSERT_EQ(app.clipboard("image/png"), png);

  press_shortcut();
  ASSERT_TRUE(app.wait_tray_label("Stop Recording")) << app.stderr_text();
  ASSERT_TRUE(app.speak("Make this shorter."));
  press_shortcut();

  ASSERT_TRUE(app.service().wait_for_api("/api/agents/route", 1, 60s)) << app.stderr_text();
  nlohmann::json route;
  for (const auto& r : app.service().api_requests())
    if (r.path == "/api/agents/route") route = nlohmann::json::parse(r.body, nullptr, false);
  ASSERT_TRUE(route.is_object());
  EXPECT_EQ(route.value("message", ""), "Make this shorter.");
  ASSERT_TRUE(route.contains("context"));
  EXPECT_EQ(route["context"].value("selected_text", ""), selected) << route.dump();

  // The copy keystroke went to the field; the image is back, byte for byte.
  EXPECT_NE(app.clipboard("TARGETS").find("image/png"), std::string::npos);
  EXPECT_EQ(app.clipboard("image/png"), png);
  // Nothing was pasted into the field (the agent's reply is only shown).
  ASSERT_TRUE(app.service().wait_for_api("/api/agents/run", 1, 30s));
  EXPECT_EQ(field.text(), "");
  expect_clean_end(app);
}

TEST(DictationDesktop, ASignInLinkOpenedInTheBrowserReachesTheRunningInstance) {
  DesktopApp app({settings(), std::nullopt});
  REQUIRE_DESKTOP(app);
  // Signed out: the record item waits for a sign-in, and the sign-in page
  // went to the browser.
  ASSERT_TRUE(app.wait_tray_label("Login Required")) << app.stderr_text();
  EXPECT_FALSE(app.tray_item("Login Required")->enabled);
  // A click sent to the disabled item over D-Bus (a panel may send one)
  // does nothing: no main panel, and the item keeps its text.
  ASSERT_TRUE(app.click_tray("Login Required"));
  ASSERT_TRUE(wait_for([&] { return !app.browser_opened().empty(); }));
  EXPECT_TRUE(app.browser_opened()[0].ends_with("/auth/desktop-callback")) << app.browser_opened()[0];
  // The running instance made itself the handler of its links.
  ASSERT_TRUE(wait_for([&] {
    return run_tool("xdg-mime", {"query", "default", "x-scheme-handler/quorvelin"}).out ==
           "quorvelin-url-handler.desktop\n";
  }));

  // What the web site's last page does.
  auto opened = run_tool("xdg-open", {std::string("quorvelin://auth?token=") + kToken});
  EXPECT_EQ(opened.status, 0) << opened.err;

  ASSERT_TRUE(app.wait_tray_label("Start Recording")) << app.stderr_text();
  EXPECT_TRUE(app.tray_item("Start Recording")->enabled);
  // The click came before the link on the same main loop: had it run, the
  // main panel would be up by now.
  EXPECT_FALSE(app.window("Quorvelin", 320, 480));
  auto stored = run_tool("secret-tool", {"lookup", "service", "com.quorvelin.desktop", "account", "jwt_token"});
  EXPECT_EQ(stored.out, kToken);
  EXPECT_TRUE(fs::exists(app.home() / "data" / "com.quorvelin.desktop" / ".auth_marker"));
  // The pages load the account with the new token from the service.
  ASSERT_TRUE(app.service().wait_for_api("/api/auth/me", 1, 30s)) << app.stderr_text();
  for (const auto& r : app.service().api_requests())
    if (r.path == "/api/auth/me") EXPECT_EQ(r.authorization, std::string("Bearer ") + kToken);
  expect_clean_end(app);
}

}  // namespace
