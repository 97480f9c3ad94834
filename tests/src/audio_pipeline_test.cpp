// The capture pipeline: sample conversion, down-mix, level, resampling to
// 16 kHz, frame conversion and process_samples with a real libopus encoder.

#include "src/audio.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <random>
#include <utility>
#include <vector>

namespace {

constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();
constexpr float kInf = std::numeric_limits<float>::infinity();

std::vector<float> noise(std::size_t n, uint32_t seed, float amplitude = 0.8f) {
  std::mt19937 g(seed);
  std::uniform_real_distribution<float> d(-amplitude, amplitude);
  std::vector<float> v(n);
  for (auto& x : v) x = d(g);
  return v;
}

audio::Encoder make_encoder() {
  int err = 0;
  audio::Encoder e(opus_encoder_create(16000, 1, audio::kOpusApplication, &err));
  EXPECT_EQ(err, OPUS_OK);
  EXPECT_EQ(opus_encoder_ctl(e.get(), OPUS_SET_BITRATE(audio::kBitrate)), OPUS_OK);
  return e;
}

// The session's packets so far, read back from the stream they are paged into.
std::vector<std::vector<uint8_t>> to_vectors(const audio::OggOpusBuilder& packets) {
  // Pages a copy of the builder, so finishing it leaves the session's own packets untouched and
  // later calls can still append to them.
  auto stream = packets.copy().finish(1);
  EXPECT_TRUE(stream);
  if (!stream) return {};
  const std::vector<uint8_t>& s = *stream;
  std::vector<std::vector<uint8_t>> out;
  std::vector<uint8_t> current;
  // Walks the Ogg pages: byte 26 of each 27-byte page header is the segment count, followed by
  // that many segment lengths and then the body. A length below 255 ends a packet, while 255
  // continues it, possibly across pages, which is why current survives from one page to the next.
  // For example, a 600-byte packet is laced as 255, 255, 90.
  for (std::size_t at = 0; at + 27 <= s.size();) {
    const std::size_t nseg = s[at + 26];
    std::size_t body = at + 27 + nseg;
    for (std::size_t i = 0; i < nseg; ++i) {
      const uint8_t l = s[at + 27 + i];
      current.insert(current.end(), s.begin() + std::ptrdiff_t(body), s.begin() + std::ptrdiff_t(body + l));
      body += l;
      if (l < 255) out.push_back(std::exchange(current, {}));
    }
    at = body;
  }
  // The first two packets of an Ogg Opus stream are its OpusHead and OpusTags headers, not audio.
  // The min keeps a short stream from erasing past its end.
  out.erase(out.begin(), out.begin() + std::min<std::ptrdiff_t>(2, std::ptrdiff_t(out.size())));  // the headers
  return out;
}

// Encodes 16 kHz samples the way the pipeline should, with an encoder of its own.
std::vector<std::vector<uint8_t>> reference_packets(const std::vector<float>& at_16k) {
  auto enc = make_encoder();
  std::vector<std::vector<uint8_t>> out;
  // Only whole 320-sample frames (20 ms at 16 kHz) are encoded, and the tail is dropped as the
  // pipeline holds it back. For example, 6840 samples give 21 packets with 120 samples left over.
  for (std::size_t f = 0; f + 320 <= at_16k.size(); f += 320) {
    opus_int16 pcm[320];
    for (int i = 0; i < 320; ++i) pcm[i] = audio::to_i16(at_16k[f + i]);
    unsigned char buf[4000];
    int n = opus_encode(enc.get(), pcm, 320, buf, 4000);
    EXPECT_GE(n, 0);
    out.emplace_back(buf, buf + n);
  }
  return out;
}

}  // namespace

// ---- conversions ------------------------------------------------------------------

TEST(SampleConversion, SignedAndUnsigned16Bit) {
  struct I16Case { int16_t x; float f; };
  // The scale is 1/32767, so -32768 lands just below -1.0 (-32768/32767 = -1.0000305) and 16384
  // gives 0.50001526.
  for (auto [x, f] : std::vector<I16Case>{{-32768, -1.0000305f}, {32767, 1.0f}, {0, 0.0f}, {-32767, -1.0f},
                                          {16384, 0.50001526f}}) {
    SCOPED_TRACE(x);
    int16_t in[] = {x};
    EXPECT_FLOAT_EQ(audio::convert_i16(in).at(0), f);
  }
  struct U16Case { uint16_t x; float f; };
  // The two codes around midscale land just either side of zero, so no unsigned input maps exactly
  // to 0.
  for (auto [x, f] : std::vector<U16Case>{{0, -1.0f}, {65535, 1.0f}, {32768, 1.5259022e-05f}, {32767, -1.5258789e-05f}}) {
    SCOPED_TRACE(x);
    uint16_t in[] = {x};
    // Near 1.0 a float has steps of 1.2e-7, which the subtraction keeps.
    EXPECT_NEAR(audio::convert_u16(in).at(0), f, 2e-7);
  }
}

TEST(FrameConversion, ClampsScalesAndTruncatesTowardZero) {
  struct Case { float s; int16_t v; };
  // Shows 32767 as the scale and truncation toward zero: 0.5 gives 16383.5, which becomes 16383,
  // and -0.5 gives -16383, not -16384. Inputs clamp to ±32767, so even -1.0000305 never yields
  // -32768, and NaN takes the negative bound.
  for (auto [s, v] : std::vector<Case>{{0.5f, 16383}, {-0.5f, -16383}, {-1.0000305f, -32767}, {1.0f, 32767},
                                       {-1.0f, -32767}, {2.0f, 32767}, {-7.0f, -32767}, {kNaN, -32767},
                                       {kInf, 32767}, {-kInf, -32767}, {0.0f, 0}, {-0.0f, 0},
                                       {1.0f / 32767.0f * 0.999f, 0}, {0.99999f, 32766}}) {
    SCOPED_TRACE(s);
    EXPECT_EQ(audio::to_i16(s), v);
  }
}

// ---- down-mix and level ------------------------------------------------------------

TEST(Downmix, GroupsByChannelAndDividesShortGroupsByTheChannelCount) {
  struct Case { uint16_t channels; std::vector<float> in; std::vector<float> out; };
  const float a = 0.1f, b = 0.2f, c = 0.3f, d = 0.4f, e = 0.5f, f = 0.6f, g = 0.7f;
  // Expected sums start from 0.0f and run left to right, matching the order of the additions bit
  // for bit, since EXPECT_EQ compares exactly. A trailing short group is still divided by the full
  // count: g / 3, and 0.8 / 2 = 0.4.
  std::vector<Case> cases = {
      {3, {a, b, c, d, e, f, g}, {(0.0f + a + b + c) / 3.0f, (0.0f + d + e + f) / 3.0f, g / 3.0f}},
      {2, {1.0f, -1.0f, 0.5f, 0.25f}, {0.0f, 0.375f}},
      {2, {0.5f, 0.5f, 0.8f}, {0.5f, 0.4f}},
      {1, {a, b, c}, {a, b, c}},
      {2, {}, {}},
  };
  for (const auto& cs : cases) {
    SCOPED_TRACE(cs.channels);
    auto mono = audio::downmix(cs.in, cs.channels);
    ASSERT_EQ(mono.size(), cs.out.size());
    for (std::size_t i = 0; i < mono.size(); ++i) EXPECT_EQ(mono[i], cs.out[i]) << i;
  }
}

TEST(Level, RootMeanSquareCappedAtOneWithNaNAsFullScale) {
  struct Case { const char* what; std::vector<float> mono; float level; };
  // Empty input reads 0 rather than a 0/0 NaN. Any NaN or infinite sample reads as full scale, and
  // RMS above 1, such as sqrt(6.5) for {2, -3}, is capped to 1.
  std::vector<Case> cases = {
      {"silence", std::vector<float>(512, 0.0f), 0.0f},
      {"empty", {}, 0.0f},
      {"full-scale square", {1.0f, -1.0f, 1.0f, -1.0f}, 1.0f},
      {"half", {0.5f, -0.5f}, 0.5f},
      {"over full scale", {2.0f, -3.0f}, 1.0f},
      {"a NaN sample", {0.1f, kNaN, 0.1f}, 1.0f},
      {"infinity", {kInf, 0.0f}, 1.0f},
      {"3-4-5", {0.3f, 0.4f}, std::sqrt((0.3f * 0.3f + 0.4f * 0.4f) / 2.0f)},
  };
  for (const auto& cs : cases) {
    SCOPED_TRACE(cs.what);
    EXPECT_FLOAT_EQ(audio::measure_level(cs.mono), cs.level);
  }
}

// ---- resampling ----------------------------------------------------------------------

TEST(Resample, PerBufferLengthsRoundUp) {
  struct Case { uint32_t rate; std::size_t m; std::size_t k; };
  // The length is m * 16000 / rate rounded up. For example, 512 at 48 kHz gives 170.67, so 171;
  // 511 gives 170.33, also 171; 512 at 44.1 kHz gives 185.76, so 186; and 7 at 32 kHz gives 3.5,
  // so 4.
  for (auto [rate, m, k] : std::vector<Case>{{48000, 512, 171}, {48000, 511, 171}, {44100, 512, 186},
                                             {8000, 100, 200}, {16000, 333, 333}, {48000, 0, 0},
                                             {44100, 1, 1}, {96000, 6, 1}, {32000, 7, 4}}) {
    SCOPED_TRACE(testing::Message() << rate << " Hz, " << m << " samples");
    EXPECT_EQ(audio::resample_to_16k(noise(m, 7), rate).size(), k);
  }
}

TEST(Resample, At48kHzEveryThirdSampleAndTheLastOneAtTheEnd) {
  auto mono = noise(511, 1);
  auto out = audio::resample_to_16k(mono, 48000);
  ASSERT_EQ(out.size(), 171u);
  // The step is exactly 3, so every output but the last falls on an input sample and is copied
  // unchanged.
  for (std::size_t i = 0; i < 170; ++i) EXPECT_EQ(out[i], mono[3 * i]) << i;
  EXPECT_EQ(out[170], mono[510]);  // position 510 = m - 1 has no right neighbour
}

TEST(Resample, At44100HzTheLastOutputInterpolates509And510) {
  auto mono = noise(512, 2);
  auto out = audio::resample_to_16k(mono, 44100);
  ASSERT_EQ(out.size(), 186u);
  // Output 185 sits at 509.90625, so it weights mono[509] by 0.09375 and mono[510] by 0.90625.
  const double frac = 0.90625;  // 2.75625 * 185 = 509.90625
  // 2.75625 is not exact in binary, so the fraction is 0.90625 to within an ulp.
  EXPECT_FLOAT_EQ(out[185], float((1.0 - frac) * double(mono[509]) + frac * double(mono[510])));
  EXPECT_EQ(out[0], mono[0]);
  // Output 80 sits at 220.5: halfway, computed in double precision.
  EXPECT_FLOAT_EQ(out[80], float(0.5 * double(mono[220]) + 0.5 * double(mono[221])));
}

// The step is 0.5, so even outputs copy a sample and odd ones take the mean of two neighbours.
// Positions 3.0 and 3.5 have no right neighbour, so both repeat the last sample.
TEST(Resample, At8kHzDoublesWithMeansAndRepeatsTheLastSample) {
  std::vector<float> mono = {0.1f, 0.3f, -0.2f, 0.9f};
  auto out = audio::resample_to_16k(mono, 8000);
  ASSERT_EQ(out.size(), 8u);
  for (std::size_t j = 0; j < 3; ++j) {
    EXPECT_EQ(out[2 * j], mono[j]);
    EXPECT_EQ(out[2 * j + 1], float(0.5 * double(mono[j]) + 0.5 * double(mono[j + 1])));
  }
  EXPECT_EQ(out[6], 0.9f);
  EXPECT_EQ(out[7], 0.9f);
}

TEST(Resample, At16kHzUnchanged) {
  auto mono = noise(777, 3);
  // At 16 kHz the step is 1 and the buffer comes back bit for bit equal.
  EXPECT_EQ(audio::resample_to_16k(mono, 16000), mono);
}

// ---- process_samples -----------------------------------------------------------------

class ProcessSamples : public testing::Test {
 protected:
  // Installs a fresh session with its own encoder and turns recording on. The loop test calls
  // SetUp again per case, and the move replaces the previous session so each case starts from
  // zero.
  void SetUp() override {
    audio::RecordingSession s;
    s.encoder = make_encoder();
    s.pcm.reserve(320);
    *slot.lock() = std::move(s);
    recording.store(true);
  }
  void feed(const std::vector<float>& samples, uint16_t channels, uint32_t rate) {
    audio::process_samples(samples, channels, rate, slot, recording, sink);
  }
  // Requires a session in the slot.
  audio::RecordingSession& session() { return **slot.lock(); }

  audio::SessionSlot slot;
  std::atomic<bool> recording{false};
  std::vector<float> levels;
  // Collects every level the pipeline sends, in order.
  audio::LevelSink sink = [this](float level) {
    // Sent after the lock is released: taking it here must not block, and
    // the stored level is already this one.
    EXPECT_EQ(get_level_under_lock(), level);
    levels.push_back(level);
  };
  // A missing session yields -1, outside the 0 to 1 level range, so it can never match a sent
  // level.
  float get_level_under_lock() {
    auto lock = slot.lock();
    return lock->has_value() ? (*lock)->level : -1.0f;
  }
};

TEST_F(ProcessSamples, CompleteFramesAreEncodedAtOnceAndTheRestWaits) {
  struct Case { std::size_t samples; std::size_t packets; std::size_t left; };
  // total_samples counts every input sample, encoded or not. For example, 1000 samples make 3
  // packets (960) and leave 40 waiting in pcm.
  for (auto [n, packets, left] : std::vector<Case>{{320, 1, 0}, {319, 0, 319}, {1000, 3, 40}, {0, 0, 0}, {640, 2, 0}}) {
    SCOPED_TRACE(n);
    SetUp();
    feed(noise(n, 11), 1, 16000);
    EXPECT_EQ(session().packets.size(), packets);
    EXPECT_EQ(session().pcm.size(), left);
    EXPECT_EQ(session().total_samples, n);
  }
}

TEST_F(ProcessSamples, PacketsMatchAnIndependentEncodingAcrossBufferBoundaries) {
  // 48 kHz stereo buffers of 511 frames: 171 samples each at 16 kHz, so
  // frames straddle buffers and pcm carries the rest over.
  std::vector<float> expected_16k;
  // Each 1022-float buffer is 511 stereo frames, giving 171 samples at 16 kHz. The expected stream
  // is built buffer by buffer, because resampling restarts at each buffer and its rounding up
  // happens per buffer.
  for (int b = 0; b < 40; ++b) {
    auto buffer = noise(1022, 100 + b);
    feed(buffer, 2, 48000);
    auto at_16k = audio::resample_to_16k(audio::downmix(buffer, 2), 48000);
    expected_16k.insert(expected_16k.end(), at_16k.begin(), at_16k.end());
    EXPECT_EQ(session().total_samples, 171u * (b + 1));
    // After every call pcm holds less than one frame, so complete frames are never left waiting.
    EXPECT_LT(session().pcm.size(), 320u);
  }
  EXPECT_EQ(to_vectors(session().packets), reference_packets(expected_16k));
  // 6840 samples make 21 whole packets in integer division.
  EXPECT_EQ(session().packets.size(), 171u * 40 / 320);
  EXPECT_EQ(levels.size(), 40u);
}

TEST_F(ProcessSamples, ANaNBufferReadsFullScaleAndEncodesAsMinusFullScale) {
  std::vector<float> buffer(320, 0.25f);
  buffer[17] = kNaN;
  feed(buffer, 1, 16000);
  ASSERT_EQ(levels, std::vector<float>{1.0f});
  EXPECT_EQ(session().level, 1.0f);
  std::vector<float> as_encoded(320, 0.25f);
  as_encoded[17] = -1.0f;
  EXPECT_EQ(to_vectors(session().packets), reference_packets(as_encoded));
}

// An empty buffer still sends level 0 and overwrites the stored 0.5. Its channel count and rate
// have no effect, and the earlier 64 samples stay in pcm because they are short of a frame.
TEST_F(ProcessSamples, LevelIsStoredAndSentForEveryBufferAlsoAnEmptyOne) {
  feed(std::vector<float>(64, 0.5f), 1, 16000);
  feed({}, 2, 48000);
  EXPECT_EQ(levels, (std::vector<float>{0.5f, 0.0f}));
  EXPECT_EQ(session().level, 0.0f);
  EXPECT_EQ(session().total_samples, 64u);
  EXPECT_EQ(session().pcm.size(), 64u);
}

// With the flag off, no level is sent or stored, and no samples are counted.
TEST_F(ProcessSamples, NothingHappensWhileNotRecording) {
  recording.store(false);
  feed(noise(960, 5), 1, 16000);
  EXPECT_TRUE(levels.empty());
  EXPECT_EQ(session().total_samples, 0u);
  EXPECT_EQ(session().level, 0.0f);
}

TEST_F(ProcessSamples, WithoutASessionTheLevelIsStillSent) {
  // Leaves the slot empty while recording stays on.
  slot.lock()->reset();
  std::vector<float> levels_seen;
  audio::process_samples(std::vector<float>(100, 0.5f), 1, 16000, slot, recording,
                         [&](float l) { levels_seen.push_back(l); });
  EXPECT_EQ(levels_seen, std::vector<float>{0.5f});
}

TEST_F(ProcessSamples, APoisonedSessionIsNotAppendedToButTheLevelIsSent) {
  // Dropping the lock while an exception unwinds leaves the slot poisoned, as the assertion below
  // confirms. The session itself stays in place.
  try {
    auto lock = slot.lock();
    throw std::runtime_error("holder failed");
  } catch (const std::runtime_error&) {
  }
  std::vector<float> levels_seen;
  // 640 samples would otherwise make two packets, so the empty packet list shows the poisoned
  // session was skipped.
  audio::process_samples(std::vector<float>(640, 0.5f), 1, 16000, slot, recording,
                         [&](float l) { levels_seen.push_back(l); });
  EXPECT_EQ(levels_seen, std::vector<float>{0.5f});
  auto lock = slot.lock();
  EXPECT_TRUE(lock.poisoned());
  EXPECT_EQ((*lock)->total_samples, 0u);
  EXPECT_TRUE((*lock)->packets.empty());
}

TEST(LevelJson, PrintsAsTheSingleValue) {
  // Values print as bare JSON numbers. 0.123456789f printing as 0.12345679 shows the number is
  // written at float precision.
  EXPECT_EQ(audio::level_json(0.1f).dump(), "0.1");
  EXPECT_EQ(audio::level_json(0.0f).dump(), "0.0");
  EXPECT_EQ(audio::level_json(1.0f).dump(), "1.0");
  EXPECT_EQ(audio::level_json(0.123456789f).dump(), "0.12345679");
}
