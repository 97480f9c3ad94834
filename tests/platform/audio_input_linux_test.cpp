// The PortAudio backend on this machine: without a sound server it finds no
// device, quietly; with a PulseAudio server of the test's own (a null sink
// whose monitor is the default source) it records what is played into it.

#include "platform/audio_input.hpp"
#include "src/audio.hpp"

#include "tests/support/fixtures.hpp"
#include "tests/support/pulse_server.hpp"

#include <gtest/gtest.h>
#include <opus/opusfile.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <optional>
#include <thread>
#include <variant>

namespace ain = platform::audio_input;
namespace fs = std::filesystem;

extern char** environ;

namespace {

using qv::testing::PulseServer;
bool have(const char* tool) { return qv::testing::have_program(tool); }

}  // namespace

TEST(PortAudioInput, WithoutASoundServerThereIsNoDeviceAndNoChatter) {
  char tmpl[] = "/tmp/qv-nopulse-XXXXXX";
  ASSERT_NE(mkdtemp(tmpl), nullptr);
  setenv("XDG_RUNTIME_DIR", tmpl, 1);
  setenv("PULSE_SERVER", (std::string("unix:") + tmpl + "/none").c_str(), 1);
  testing::internal::CaptureStderr();
  auto device = ain::default_input_device();
  audio::AudioState state;
  auto started = audio::start_recording(state, [](float) {});
  const std::string err = testing::internal::GetCapturedStderr();
  fs::remove_all(tmpl);

  EXPECT_EQ(err.find("ALSA lib"), std::string::npos) << err;
  EXPECT_EQ(err.find("Jack"), std::string::npos) << err;
  // A sound card or a server other than PulseAudio would still be found.
  if (device) GTEST_SKIP() << "this machine has an input device besides PulseAudio: " << device->name();
  ASSERT_FALSE(started);
  EXPECT_EQ(started.error().message(), "No default audio input device found");
}

TEST(PortAudioInput, RecordsSpeechPlayedIntoThePulseAudioSource) {
  if (!have("pulseaudio") || !have("pactl") || !have("paplay")) GTEST_SKIP() << "PulseAudio is not installed";
  if (!have("espeak-ng")) GTEST_SKIP() << "espeak-ng is not installed";
  PulseServer pulse;
  ASSERT_TRUE(pulse.ready()) << "the PulseAudio server did not come up";
  const auto wav = pulse.dir() / "speech.wav";
  ASSERT_EQ(std::system(fmt::format("espeak-ng -w '{}' 'Testing the default microphone, one two three.'", wav.string())
                            .c_str()),
            0);

  auto device = ain::default_input_device();
  ASSERT_TRUE(device.has_value());
  auto config = ain::default_input_config(*device);
  ASSERT_TRUE(config) << config.error().message();
  EXPECT_GE(config->sample_rate, 8000u);
  EXPECT_GE(config->channels, 1u);
  EXPECT_LE(config->channels, 2u);
  EXPECT_EQ(config->sample_format, ain::SampleFormat::F32);
  RecordProperty("device", device->name());

  audio::AudioState state;
  std::mutex mu;
  std::vector<float> levels;
  ASSERT_TRUE(audio::start_recording(state, [&](float l) {
    std::lock_guard lock(mu);
    levels.push_back(l);
  }));
  ASSERT_EQ(std::system(fmt::format("paplay --device=vmic '{}'", wav.string()).c_str()), 0);
  auto recording = audio::stop_recording(state);
  ASSERT_TRUE(recording) << recording.error().message();

  {
    std::lock_guard lock(mu);
    ASSERT_FALSE(levels.empty());
    EXPECT_GT(*std::max_element(levels.begin(), levels.end()), 0.01f);  // the speech, not silence
  }

  int err = 0;
  OggOpusFile* of = op_open_memory(recording->ogg.data(), recording->ogg.size(), &err);
  ASSERT_NE(of, nullptr) << err;
  std::vector<float> decoded, pcm(5760);
  for (int r; (r = op_read_float(of, pcm.data(), int(pcm.size()), nullptr)) > 0;)
    decoded.insert(decoded.end(), pcm.begin(), pcm.begin() + r);
  op_free(of);
  EXPECT_EQ(decoded.size() % 960, 960u - 312u);

  // The same speech, decoded from the file: its loudness contour must be
  // found in the recording (at whatever latency the server added).
  auto spoken_path = pulse.dir() / "speech.raw";
  ASSERT_EQ(std::system(fmt::format("sox '{}' -r 48000 -c 1 -e floating-point -b 32 -t raw '{}'", wav.string(),
                                    spoken_path.string())
                            .c_str()),
            0);
  std::vector<float> spoken(fs::file_size(spoken_path) / sizeof(float));
  {
    FILE* f = std::fopen(spoken_path.c_str(), "rb");
    ASSERT_NE(f, nullptr);
    ASSERT_EQ(std::fread(spoken.data(), sizeof(float), spoken.size(), f), spoken.size());
    std::fclose(f);
  }
  auto a = qv::testing::envelope(spoken, 960), b = qv::testing::envelope(decoded, 960);  // 20 ms at 48 kHz
  ASSERT_GE(b.size(), a.size() * 9 / 10);
  double best = -1;
  for (std::size_t lag = 0; lag + a.size() <= b.size() + a.size() / 10 && lag < 100; ++lag) {
    double ab = 0, aa = 0, bb = 0;
    for (std::size_t i = 0; i < a.size() && i + lag < b.size(); ++i) {
      ab += double(a[i]) * b[i + lag];
      aa += double(a[i]) * a[i];
      bb += double(b[i + lag]) * b[i + lag];
    }
    if (aa > 0 && bb > 0) best = std::max(best, ab / std::sqrt(aa * bb));
  }
  std::printf("envelope correlation with the played speech: %.3f\n", best);
  EXPECT_GT(best, 0.9);
}

TEST(PortAudioInput, AServerThatGoesAwayIsReportedAsALostDevice) {
  if (!have("pulseaudio") || !have("pactl")) GTEST_SKIP() << "PulseAudio is not installed";
  PulseServer pulse;
  ASSERT_TRUE(pulse.ready()) << "the PulseAudio server did not come up";
  auto device = ain::default_input_device();
  ASSERT_TRUE(device.has_value());
  auto config = ain::default_input_config(*device);
  ASSERT_TRUE(config);

  std::atomic<int> buffers{0};
  std::mutex mu;
  std::condition_variable cv;
  std::optional<ain::StreamError> error;
  auto stream = ain::build_input_stream(
      *device, {config->channels, config->sample_rate}, ain::SampleFormat::I16,
      [&](const ain::InputBuffer& b) {
        EXPECT_TRUE(std::holds_alternative<std::span<const int16_t>>(b));
        ++buffers;
      },
      [&](const ain::StreamError& e) {
        std::lock_guard lock(mu);
        error = e;
        cv.notify_all();
      });
  ASSERT_TRUE(stream) << stream.error().message();
  ASSERT_TRUE(stream->play());
  while (buffers.load() < 5) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  pulse.stop();
  std::unique_lock lock(mu);
  // Waits for the report; the test's own timeout catches a layer that never sends it.
  cv.wait(lock, [&] { return error.has_value(); });
  EXPECT_EQ(error->kind, ain::StreamError::Kind::DeviceNotAvailable);
}
