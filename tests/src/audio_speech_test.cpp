// Real speech through the whole recording road: espeak-ng's voice at 48 kHz
// stereo, delivered by the scripted device in 512-frame buffers, recorded,
// assembled, and decoded again with libopusfile.

#include "platform/fake/audio_input_fake.hpp"
#include "src/audio.hpp"
#include "tests/support/test_app.hpp"

#include "tests/support/fixtures.hpp"

#include <gtest/gtest.h>
#include <opus/opusfile.h>

#include <cmath>
#include <cstring>
#include <span>
#include <cstdlib>
#include <filesystem>
#include <fstream>

namespace fake = platform::audio_input::fake;
namespace fs = std::filesystem;

namespace {

bool have(const char* tool) {
  return std::system(fmt::format("command -v {} >/dev/null 2>&1", tool).c_str()) == 0;
}

// espeak-ng's speech, converted by sox to interleaved 48 kHz stereo floats.
std::vector<float> speech_48k_stereo(const fs::path& dir, const std::string& text) {
  const auto wav = dir / "speech.wav";
  const auto raw = dir / "speech.raw";
  if (std::system(fmt::format("espeak-ng -w '{}' '{}'", wav.string(), text).c_str()) != 0) return {};
  if (std::system(fmt::format("sox '{}' -r 48000 -c 2 -e floating-point -b 32 -t raw '{}'", wav.string(), raw.string())
                      .c_str()) != 0)
    return {};
  std::ifstream in(raw, std::ios::binary);
  std::vector<char> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::vector<float> samples(bytes.size() / sizeof(float));
  std::memcpy(samples.data(), bytes.data(), samples.size() * sizeof(float));
  return samples;
}

// The best normalised correlation of `b` against `a` over lags up to `max_lag`.
double best_correlation(const std::vector<float>& a, const std::vector<float>& b, int max_lag) {
  double best = -1;
  for (int lag = -max_lag; lag <= max_lag; ++lag) {
    double ab = 0, aa = 0, bb = 0;
    for (std::size_t i = 0; i < a.size(); ++i) {
      const long j = long(i) + lag;
      if (j < 0 || j >= long(b.size())) continue;
      ab += double(a[i]) * b[j];
      aa += double(a[i]) * a[i];
      bb += double(b[j]) * b[j];
    }
    if (aa > 0 && bb > 0) best = std::max(best, ab / std::sqrt(aa * bb));
  }
  return best;
}


}  // namespace

TEST(Speech, ARecordingOfSpeechDecodesBackToTheSameSpeech) {
  if (!have("espeak-ng") || !have("sox")) GTEST_SKIP() << "espeak-ng and sox are needed";
  char tmpl[] = "/tmp/qv-speech-XXXXXX";
  ASSERT_NE(mkdtemp(tmpl), nullptr);
  const fs::path dir = tmpl;
  auto input = speech_48k_stereo(dir, "Quorvelin turns your voice into text wherever you type.");
  fs::remove_all(dir);
  ASSERT_GT(input.size(), 48000u * 2);  // more than a second of speech

  fake::reset();
  fake::set_device(fake::DeviceScript{});  // 48 kHz, 2 channels, f32
  qv::testing::TestApp app;
  app.record({"audio-level"});
  audio::AudioState state;
  ASSERT_TRUE(audio::start_recording(app.handle(), state));
  std::vector<fake::Buffer> buffers;
  for (std::size_t at = 0; at < input.size(); at += 1024)
    buffers.emplace_back(std::vector<float>(input.begin() + at, input.begin() + std::min(input.size(), at + 1024)));
  const std::size_t buffer_count = buffers.size();
  ASSERT_TRUE(fake::deliver(std::move(buffers)));
  auto recording = audio::stop_recording(state);
  ASSERT_TRUE(recording) << recording.error().message();
  EXPECT_EQ(app.events().size(), buffer_count);

  int err = 0;
  OggOpusFile* of = op_open_memory(recording->ogg.data(), recording->ogg.size(), &err);
  ASSERT_NE(of, nullptr) << err;
  std::vector<float> decoded;
  std::vector<float> pcm(5760);
  for (int r; (r = op_read_float(of, pcm.data(), int(pcm.size()), nullptr)) > 0;)
    decoded.insert(decoded.end(), pcm.begin(), pcm.begin() + r);
  op_free(of);

  // The speech as the encoder was given it: each buffer mixed and resampled
  // on its own (171 samples per 512 frames). The 48 kHz decode of it, taken
  // every third sample, is on the same time line.
  std::vector<float> mono_16k, decoded_16k;
  for (std::size_t at = 0; at < input.size(); at += 1024) {
    std::span<const float> buffer(input.data() + at, std::min<std::size_t>(1024, input.size() - at));
    auto part = audio::resample_to_16k(audio::downmix(buffer, 2), 48000);
    mono_16k.insert(mono_16k.end(), part.begin(), part.end());
  }
  for (std::size_t i = 0; i < decoded.size(); i += 3) decoded_16k.push_back(decoded[i]);
  EXPECT_EQ(decoded.size() % 960, 960u - 312u);
  EXPECT_NEAR(double(decoded.size()) / 48000.0, recording->duration, 0.02);

  const double waveform = best_correlation(mono_16k, decoded_16k, 40);
  const double loudness = best_correlation(qv::testing::envelope(mono_16k, 320), qv::testing::envelope(decoded_16k, 320), 2);
  RecordProperty("waveform_correlation", std::to_string(waveform));
  RecordProperty("envelope_correlation", std::to_string(loudness));
  std::printf("correlation: waveform %.3f, envelope %.3f\n", waveform, loudness);
  // Measured on this machine: 0.978 and 0.999.
  EXPECT_GT(waveform, 0.9);
  EXPECT_GT(loudness, 0.98);
}
