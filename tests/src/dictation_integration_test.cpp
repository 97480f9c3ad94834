// One whole dictation as a user makes it: signed in, settings pointing at
// the (loopback) product service, a trigger's start, speech into the
// microphone, the stop, the upload, and the transcript pasted into the
// focused application with Command-V, with the events the pages see.

#include "platform/fake/audio_input_fake.hpp"
#include "platform/fake/cg_event_fake.hpp"
#include "platform/fake/pasteboard_fake.hpp"
#include "src/app_assembly.hpp"
#include "src/auth.hpp"
#include "src/config.hpp"
#include "src/grammar_monitor.hpp"
#include "src/hotkey.hpp"
#include "tests/support/product_service.hpp"
#include "tests/support/test_app.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sodium.h>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>

namespace mic = platform::audio_input::fake;
namespace board = platform::pasteboard::fake;
namespace keys = platform::cg_event::fake;
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using qv::testing::Answer;
using qv::testing::ProductService;
using Clock = std::chrono::steady_clock;

namespace {

constexpr uint32_t kRate = 48000;  // the fake microphone: 48 kHz stereo floats
constexpr uint16_t kChannels = 2;
const std::string kSpoken = "Meet me at the station at noon.";

bool have(const char* tool) {
  return std::system(fmt::format("command -v {} >/dev/null 2>&1", tool).c_str()) == 0;
}

// espeak-ng's voice converted by sox to the microphone's format; a voiced
// tone of two seconds when the tools are missing.
std::vector<float> speech(const fs::path& dir) {
  if (have("espeak-ng") && have("sox")) {
    const auto wav = dir / "speech.wav";
    const auto raw = dir / "speech.raw";
    if (std::system(fmt::format("espeak-ng -w '{}' '{}'", wav.string(), kSpoken).c_str()) == 0 &&
        std::system(fmt::format("sox '{}' -r {} -c {} -e floating-point -b 32 -t raw '{}'", wav.string(), kRate,
                                kChannels, raw.string())
                        .c_str()) == 0) {
      std::ifstream in(raw, std::ios::binary);
      std::vector<char> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
      std::vector<float> samples(bytes.size() / sizeof(float));
      std::memcpy(samples.data(), bytes.data(), samples.size() * sizeof(float));
      if (!samples.empty()) return samples;
    }
  }
  std::vector<float> tone(2 * kRate * kChannels);
  for (std::size_t i = 0; i < tone.size(); ++i) {
    const double t = static_cast<double>(i / kChannels) / kRate;
    tone[i] = static_cast<float>(0.3 * std::sin(2 * M_PI * 180 * t) * (0.5 + 0.5 * std::sin(2 * M_PI * 3 * t)));
  }
  return tone;
}

// 10 ms buffers, as a device delivers them.
std::vector<mic::Buffer> buffers_of(const std::vector<float>& interleaved) {
  const std::size_t step = kRate / 100 * kChannels;
  std::vector<mic::Buffer> out;
  for (std::size_t at = 0; at < interleaved.size(); at += step)
    out.emplace_back(std::vector<float>(interleaved.begin() + at,
                                        interleaved.begin() + std::min(interleaved.size(), at + step)));
  return out;
}

std::string signed_in_token() {
  const std::string payload = R"({"sub":"user-42","exp":4102444800})";  // 2100-01-01
  std::string b64(sodium_base64_encoded_len(payload.size(), sodium_base64_VARIANT_URLSAFE_NO_PADDING), '\0');
  sodium_bin2base64(b64.data(), b64.size(), reinterpret_cast<const unsigned char*>(payload.data()), payload.size(),
                    sodium_base64_VARIANT_URLSAFE_NO_PADDING);
  b64.resize(std::strlen(b64.c_str()));
  return "eyJhbGciOiJIUzI1NiIsInR5cCI6IkpXVCJ9." + b64 + ".c2lnbmF0dXJl";
}

class Dictation : public testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/qv-dictation-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    ::setenv("HOME", (dir_ / "home").c_str(), 1);
    ::setenv("XDG_DATA_HOME", (dir_ / "data").c_str(), 1);
    mic::reset();
    mic::set_device(mic::DeviceScript{});  // "Fake Microphone", 48 kHz stereo f32
    board::reset();
    keys::reset();
    hotkey::IS_RECORDING.store(false);
    hotkey::IS_TRANSCRIBING.store(false);
    grammar_monitor::GRAMMAR_MONITOR_PAUSED.store(false);
  }
  void TearDown() override {
    mic::reset();
    board::reset();
    keys::reset();
    auth::delete_token();
    ::unsetenv("XDG_DATA_HOME");
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }
  fs::path dir_;
};

TEST_F(Dictation, FromTheTriggerToTheTextInTheFocusedApplication) {
  // The service: the upload must be a decodable recording of about the
  // spoken length in the user's language; anything else is refused.
  const std::vector<float> spoken = speech(dir_);
  const double spoken_seconds = static_cast<double>(spoken.size() / kChannels) / kRate;
  const double recorded_seconds = spoken_seconds + 0.2;  // with the silence around it
  ProductService service;
  service.on_transcribe([&](const qv::testing::TranscribeUpload& up) {
    if (!up.decoded() || up.language() != "en" || std::abs(up.seconds() - recorded_seconds) > 0.05 || up.rms < 0.01)
      return Answer{422, R"({"success":false,"error":{"code":"BAD_AUDIO","message":"unusable upload"}})"};
    return Answer{200, ProductService::success_body(kSpoken)};
  });

  // The user's settings and sign-in, as the application keeps them.
  config::Settings settings;
  settings.api_url = service.url() + "/";
  settings.language = "en";
  ASSERT_TRUE(settings.auto_paste);
  ASSERT_EQ(settings.app_mode, "stt");
  ASSERT_TRUE(config::save_settings(settings));
  const std::string token = signed_in_token();
  ASSERT_TRUE(auth::save_token(token));
  ASSERT_TRUE(auth::has_auth_marker());

  // The user is writing in another application; the clipboard holds older text.
  board::set_text("yesterday's clipboard");
  board::set_focused_app({"Notes: ", std::nullopt});

  qv::testing::TestApp app([](fw::Builder& b) { ASSERT_TRUE(lib::assemble(b)); });
  app.record({"recording-started", "recording-stopped", "transcribing-started", "transcription-result",
              "transcription-error"});
  // Listeners run on the emitting thread, so this is the moment of emission.
  std::atomic<Clock::rep> result_at{0};
  app.handle().listen("transcription-result",
                      [&](const fw::Event&) { result_at.store(Clock::now().time_since_epoch().count()); });
  testing::internal::CaptureStderr();

  // A trigger's start step, on the main thread.
  const bool started = app.on_main([h = app.handle()] {
    if (!hotkey::require_auth(h)) return false;
    hotkey::IS_RECORDING.store(true);
    hotkey::start(h);
    return true;
  });
  ASSERT_TRUE(started);
  ASSERT_TRUE(mic::playing());
  // The user speaks, with a breath of silence on either side.
  std::vector<float> with_silence(kRate / 10 * kChannels, 0.0f);
  with_silence.insert(with_silence.end(), spoken.begin(), spoken.end());
  with_silence.resize(with_silence.size() + kRate / 10 * kChannels, 0.0f);
  ASSERT_TRUE(mic::deliver(buffers_of(with_silence)));

  // The trigger's stop step.
  app.on_main([h = app.handle()] {
    hotkey::IS_RECORDING.store(false);
    hotkey::stop_and_transcribe(h);
  });
  EXPECT_FALSE(mic::playing());

  const bool pasted = app.wait_for_events(4) && keys::wait_for_posted(2);
  app.on_main([] {});  // the paste task has finished
  const std::string out = testing::internal::GetCapturedStderr();
  ASSERT_TRUE(pasted) << "standard error: " << out << "\nlast event: "
                      << (app.events().empty() ? "none" : app.events().back().payload.dump());

  // The pages saw the dictation's four steps, in order.
  EXPECT_EQ(app.event_names(), (std::vector<std::string>{"recording-started", "recording-stopped",
                                                         "transcribing-started", "transcription-result"}));
  ASSERT_EQ(app.events().size(), 4u);
  EXPECT_EQ(app.events()[3].payload, kSpoken);

  // One upload of the whole recording, with the user's token.
  const auto uploads = service.uploads();
  ASSERT_EQ(uploads.size(), 1u);
  EXPECT_EQ(uploads[0].authorization, "Bearer " + token);
  EXPECT_NEAR(uploads[0].seconds(), recorded_seconds, 0.05);

  // The text is on the clipboard and, through Command-V, in the document.
  EXPECT_EQ(board::text(), kSpoken);
  EXPECT_EQ(board::document(), "Notes: " + kSpoken);
  EXPECT_EQ(board::pastes_answered(), 1u);
  const auto posted = keys::posted();
  ASSERT_EQ(posted.size(), 2u);
  EXPECT_EQ(posted[0].key, 9);
  EXPECT_TRUE(posted[0].key_down);
  EXPECT_FALSE(posted[1].key_down);
  EXPECT_EQ(posted[0].flags, 0x100000u);
  // Posted after the 100 ms wait that follows the result.
  EXPECT_GE(posted[0].time - Clock::time_point(Clock::duration(result_at.load())), 100ms);

  // Nothing went wrong: no diagnostics, no report, every flag clear again.
  EXPECT_EQ(out, "");
  EXPECT_TRUE(service.reports().empty());
  EXPECT_FALSE(hotkey::IS_RECORDING.load());
  EXPECT_FALSE(hotkey::IS_TRANSCRIBING.load());
  EXPECT_FALSE(grammar_monitor::GRAMMAR_MONITOR_PAUSED.load());
  for (const auto& path : service.paths()) EXPECT_EQ(path, "/api/transcribe");
}

TEST_F(Dictation, TheServiceDownLeavesTheApplicationReadyForTheNextOne) {
  std::string down_url;
  { ProductService gone; down_url = gone.url(); }
  config::Settings settings;
  settings.api_url = down_url;
  ASSERT_TRUE(config::save_settings(settings));
  ASSERT_TRUE(auth::save_token(signed_in_token()));
  board::set_focused_app({"Notes: ", std::nullopt});

  qv::testing::TestApp app([](fw::Builder& b) { ASSERT_TRUE(lib::assemble(b)); });
  app.record({"recording-started", "recording-stopped", "transcribing-started", "transcription-result",
              "transcription-error"});
  auto dictate = [&] {
    app.on_main([h = app.handle()] {
      ASSERT_TRUE(hotkey::require_auth(h));
      hotkey::IS_RECORDING.store(true);
      hotkey::start(h);
    });
    ASSERT_TRUE(mic::deliver(buffers_of(speech(dir_))));
    app.on_main([h = app.handle()] {
      hotkey::IS_RECORDING.store(false);
      hotkey::stop_and_transcribe(h);
    });
  };
  testing::internal::CaptureStderr();
  dictate();
  ASSERT_TRUE(app.wait_for_events(4));
  EXPECT_EQ(app.events()[3].name, "transcription-error");
  EXPECT_EQ(app.events()[3].payload, "Failed to send transcription request");
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "Transcription failed: Failed to send transcription request\n");
  EXPECT_FALSE(hotkey::IS_TRANSCRIBING.load());
  EXPECT_EQ(board::document(), "Notes: ");

  // The service comes back; the next dictation goes through.
  ProductService service;
  settings.api_url = service.url();
  ASSERT_TRUE(config::save_settings(settings));
  service.answer_transcript("Second try.");
  dictate();
  ASSERT_TRUE(keys::wait_for_posted(2));
  app.on_main([] {});
  EXPECT_EQ(app.events()[7].name, "transcription-result");
  EXPECT_EQ(board::document(), "Notes: Second try.");
}

}  // namespace
