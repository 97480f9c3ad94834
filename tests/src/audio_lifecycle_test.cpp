// The recording lifecycle on the scripted input device: start, stop,
// snapshot and level, their failures, the state table, the events and the
// three command bodies.

#include "platform/fake/audio_input_fake.hpp"
#include "src/audio.hpp"
#include "tests/support/test_app.hpp"

#include <gtest/gtest.h>
#include <opus/opusfile.h>

#include <cmath>
#include <cstring>
#include <random>
#include <thread>

namespace fake = platform::audio_input::fake;
using platform::audio_input::SampleFormat;

namespace {

std::vector<float> noise(std::size_t n, uint32_t seed, float amplitude = 0.6f) {
  std::mt19937 g(seed);
  std::uniform_real_distribution<float> d(-amplitude, amplitude);
  std::vector<float> v(n);
  for (auto& x : v) x = d(g);
  return v;
}

fake::DeviceScript mono16k() {
  fake::DeviceScript s;
  s.sample_rate = 16000;
  s.channels = 1;
  return s;
}

// The packets of an Ogg stream after its two header packets.
std::vector<std::vector<uint8_t>> audio_packets(const std::vector<uint8_t>& s) {
  // Walks the stream page by page: a 27-byte header whose byte 26 is the segment count, then that
  // many lacing values, then the body. A lacing value below 255 ends a packet, and 255 carries it
  // on into the next segment, even across pages. For example, lacing values {255, 45} give one
  // 300-byte packet.
  std::vector<std::vector<uint8_t>> packets;
  std::vector<uint8_t> current;
  std::size_t at = 0;
  // Stops at the first position that holds no complete header with the capture pattern, so a cut
  // or corrupt stream ends the walk early.
  while (at + 27 <= s.size() && std::memcmp(&s[at], "OggS", 4) == 0) {
    const std::size_t nseg = s[at + 26];
    std::size_t body = at + 27 + nseg;
    for (std::size_t i = 0; i < nseg; ++i) {
      const uint8_t l = s[at + 27 + i];
      current.insert(current.end(), s.begin() + body, s.begin() + body + l);
      body += l;
      if (l < 255) packets.push_back(std::exchange(current, {}));
    }
    at = body;
  }
  // If the walk stopped before the end, the stream has bytes that are not whole pages, and this
  // fails the calling test.
  EXPECT_EQ(at, s.size()) << "trailing bytes";
  // Drops the OpusHead and OpusTags packets, so the result lines up index for index with
  // reference_packets.
  if (packets.size() >= 2) packets.erase(packets.begin(), packets.begin() + 2);
  return packets;
}

// Returns -1 when libopusfile cannot open the bytes. Otherwise it returns the total length at 48
// kHz with the pre-skip already removed, which is why the tests expect 960 × packets − 312.
int64_t decoded_length(const std::vector<uint8_t>& s) {
  int err = 0;
  OggOpusFile* of = op_open_memory(s.data(), s.size(), &err);
  if (!of) return -1;
  int64_t total = op_pcm_total(of, -1);
  op_free(of);
  return total;
}

// Encodes 16 kHz samples in 320-sample frames (the last one zero-padded)
// with an encoder of the recording's settings.
std::vector<std::vector<uint8_t>> reference_packets(std::vector<float> at_16k) {
  // A fresh encoder is fed every frame in order. Its packets match the recording's only if the
  // recording encoded the same samples with the same frame boundaries and settings.
  int err = 0;
  audio::Encoder enc(opus_encoder_create(16000, 1, audio::kOpusApplication, &err));
  opus_encoder_ctl(enc.get(), OPUS_SET_BITRATE(audio::kBitrate));
  // Rounds the length up to whole 320-sample frames with zeros. For example, 1650 samples become
  // 1920: five full frames, then 50 real samples and 270 zeros.
  at_16k.resize((at_16k.size() + 319) / 320 * 320, 0.0f);
  std::vector<std::vector<uint8_t>> out;
  for (std::size_t f = 0; f < at_16k.size(); f += 320) {
    opus_int16 pcm[320];
    for (int i = 0; i < 320; ++i) pcm[i] = audio::to_i16(at_16k[f + i]);
    unsigned char buf[4000];
    int n = opus_encode(enc.get(), pcm, 320, buf, 4000);
    out.emplace_back(buf, buf + n);
  }
  return out;
}

std::vector<std::string> messages_of(const std::vector<fw::Event>& events) {
  std::vector<std::string> names;
  for (const auto& e : events) names.push_back(e.name);
  return names;
}

// Before each test, the fake device is reset to a default script and the app records these three
// event names. After each test, any running stream is stopped, so no test inherits a live stream.
class Lifecycle : public testing::Test {
 protected:
  void SetUp() override {
    fake::reset();
    fake::set_device(fake::DeviceScript{});
    app.record({"audio-level", "recording-started", "recording-stopped"});
  }
  void TearDown() override {
    // Leave no stream running into the next test.
    if (state.is_recording->load()) (void)audio::stop_recording(state);
    fake::reset();
  }

  // Idle, Recording or Left session, read off the three members.
  std::string state_name() {
    // The three members must change together. Any other combination is reported with each flag, so
    // a failed expectation shows which member is out of step.
    const bool recording = state.is_recording->load();
    const bool stream = state.stream->lock()->has_value();
    const bool session = state.session->lock()->has_value();
    if (!recording && !stream && !session) return "Idle";
    if (recording && stream && session) return "Recording";
    if (!recording && !stream && session) return "Left session";
    return fmt::format("inconsistent (recording {}, stream {}, session {})", recording, stream, session);
  }
  // The plain start emits no recording-started event, only the command body does, as the first
  // test's event list shows.
  qv::Result<void> start() { return audio::start_recording(app.handle(), state); }
  // Dereferences the session, so this is only valid while a session exists.
  std::size_t packet_count() { return (*state.session->lock())->packets.size(); }
  std::size_t level_events() {
    std::size_t n = 0;
    // The comparison adds 1 for each matching event and 0 otherwise.
    for (const auto& e : app.events()) n += e.name == "audio-level";
    return n;
  }

  qv::testing::TestApp app;
  audio::AudioState state;
};

}  // namespace

// Failures up to the rate check leave Idle. Failures from the sample format onward leave a session
// with no stream and the flag clear ("Left session"). In both cases the next start must work and
// must replace any left session.
TEST_F(Lifecycle, FailedStartsLeaveTheDocumentedStateAndANewStartWorks) {
  struct Case {
    const char* what;
    std::function<void(fake::DeviceScript&)> script;  // null: no device at all
    std::string message;
    std::string after;
  };
  std::vector<Case> cases = {
      {"no device", nullptr, "No default audio input device found", "Idle"},
      {"config", [](auto& s) { s.config_fails = true; }, "Failed to get default input config", "Idle"},
      {"0 channels", [](auto& s) { s.channels = 0; }, "Unsupported channel count: 0", "Idle"},
      {"0 Hz", [](auto& s) { s.sample_rate = 0; }, "Unsupported sample rate: 0 Hz", "Idle"},
      {"I32", [](auto& s) { s.sample_format = SampleFormat::I32; }, "Unsupported sample format: I32", "Left session"},
      {"F64", [](auto& s) { s.sample_format = SampleFormat::F64; }, "Unsupported sample format: F64", "Left session"},
      {"U8", [](auto& s) { s.sample_format = SampleFormat::U8; }, "Unsupported sample format: U8", "Left session"},
      {"build", [](auto& s) { s.build_error = "Device or resource busy"; }, "Device or resource busy", "Left session"},
      {"play", [](auto& s) { s.start_fails = true; }, "Failed to start audio stream", "Left session"},
  };
  for (const auto& cs : cases) {
    SCOPED_TRACE(cs.what);
    // A null script stands for a machine with no default input device, rather than a device with a
    // fault.
    if (cs.script) {
      fake::DeviceScript s;
      cs.script(s);
      fake::set_device(s);
    } else {
      fake::remove_device();
    }
    auto r = start();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), cs.message);
    EXPECT_EQ(state_name(), cs.after);
    EXPECT_EQ(fake::live_streams(), 0u);  // a stream that failed to start is dropped
    EXPECT_EQ(audio::get_audio_level(state), 0.0f);
    // Stop only looks at the recording flag, so from "Left session" it also answers "Not currently
    // recording" and changes nothing.
    EXPECT_EQ(audio::stop_recording(state).error().message(), "Not currently recording");
    EXPECT_EQ(state_name(), cs.after);
    // Snapshot tells apart having no session at all from having a session with no packets in it.
    EXPECT_EQ(audio::snapshot_audio(state).error().message(),
              cs.after == "Idle" ? "No active recording session" : "No audio packets captured yet");

    fake::set_device(fake::DeviceScript{});
    ASSERT_TRUE(start());
    EXPECT_EQ(state_name(), "Recording");
    EXPECT_EQ(packet_count(), 0u);  // a fresh session, not the left one
    // This buffer is what emits the one audio-level event per case that the final check counts.
    ASSERT_TRUE(fake::deliver({noise(2048, 1)}));
    auto stopped = audio::stop_recording(state);
    ASSERT_TRUE(stopped) << stopped.error().message();
    EXPECT_EQ(state_name(), "Idle");
  }
  // Failed starts sent nothing; each good one sent its buffer's level.
  EXPECT_EQ(messages_of(app.events()), std::vector<std::string>(cases.size(), "audio-level"));
}

// A refused second start must not build a second stream, touch the session, or stop the stream
// that is already playing.
TEST_F(Lifecycle, ASecondStartLeavesTheRunningRecordingAlone) {
  ASSERT_TRUE(start());
  ASSERT_TRUE(fake::deliver({noise(9600, 2), noise(9600, 3)}));
  const std::size_t packets = packet_count();
  auto r = start();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "Already recording");
  // Counts streams built since the reset in SetUp, so 1 means the refused start never reached the
  // device.
  EXPECT_EQ(fake::streams_built(), 1u);
  EXPECT_EQ(fake::live_streams(), 1u);
  EXPECT_TRUE(fake::playing());
  EXPECT_EQ(packet_count(), packets);
  EXPECT_EQ(state_name(), "Recording");
  // Capture still grows the same session after the refusal.
  ASSERT_TRUE(fake::deliver({noise(9600, 4)}));
  EXPECT_GT(packet_count(), packets);
}

// With a session but zero samples, stop fails. Even so, it still drops the stream and returns to
// Idle, so the next start succeeds.
TEST_F(Lifecycle, StopWithoutAnythingCaptured) {
  EXPECT_EQ(audio::stop_recording(state).error().message(), "Not currently recording");
  ASSERT_TRUE(start());
  auto r = audio::stop_recording(state);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "No audio samples captured");
  EXPECT_EQ(state_name(), "Idle");
  EXPECT_EQ(fake::live_streams(), 0u);
  EXPECT_TRUE(start());
}

// 1600 samples are exactly 5 frames with nothing padded. 1650 samples are 5 frames plus 50 samples
// padded into a sixth packet, lasting 1650 / 16000 = 0.103125 s, because the duration counts real
// samples, not padding. A single sample still gives one packet.
TEST_F(Lifecycle, StopPadsOnlyAnIncompleteLastFrame) {
  fake::set_device(mono16k());
  struct Case { std::size_t samples; std::size_t packets; double duration; };
  for (auto [samples, packets, duration] : std::vector<Case>{{1600, 5, 0.1}, {1650, 6, 0.103125}, {1, 1, 1 / 16000.0}}) {
    SCOPED_TRACE(samples);
    ASSERT_TRUE(start());
    auto input = noise(samples, uint32_t(samples));
    // In buffers of 100 samples, so that frames are completed during capture.
    std::vector<fake::Buffer> buffers;
    // The last buffer holds whatever is left. For example, 1650 samples arrive as sixteen buffers
    // of 100 and one of 50.
    for (std::size_t at = 0; at < samples; at += 100)
      buffers.emplace_back(std::vector<float>(input.begin() + at, input.begin() + std::min(samples, at + 100)));
    ASSERT_TRUE(fake::deliver(std::move(buffers)));
    auto r = audio::stop_recording(state);
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_DOUBLE_EQ(r->duration, duration);
    auto got = audio_packets(r->ogg);
    EXPECT_EQ(got.size(), packets);
    EXPECT_EQ(got, reference_packets(input));  // the last one holds the rest and zeros
    // For 6 packets: 960 × 6 − 312 = 5448 decoded samples.
    EXPECT_EQ(decoded_length(r->ogg), int64_t(960 * packets) - 312);
  }
}

TEST_F(Lifecycle, EverySampleFormatIsCapturedAsTheDeviceDeliversIt) {
  struct Case { SampleFormat format; fake::Buffer buffer; std::vector<float> as_float; };
  // The i16 values stay within [−30000, 29999]. The u16 values wrap modulo 65536, so both ends of
  // each range are delivered.
  std::vector<int16_t> i16(640);
  std::vector<uint16_t> u16(640);
  for (int i = 0; i < 640; ++i) {
    i16[i] = int16_t((i * 977) % 60000 - 30000);
    u16[i] = uint16_t((i * 977) % 65536);
  }
  auto f32 = noise(640, 8);
  // The expected floats come from the library's own converters, so this checks that each format is
  // routed to its converter, not the conversion arithmetic itself.
  std::vector<Case> cases = {
      {SampleFormat::I16, i16, audio::convert_i16(i16)},
      {SampleFormat::U16, u16, audio::convert_u16(u16)},
      {SampleFormat::F32, f32, f32},
  };
  for (const auto& cs : cases) {
    SCOPED_TRACE(platform::audio_input::format_name(cs.format));
    auto script = mono16k();
    script.sample_format = cs.format;
    fake::set_device(script);
    ASSERT_TRUE(start());
    // Records the format and config the stream was built with. It is checked before the
    // dereferences below.
    ASSERT_TRUE(fake::last_build());
    EXPECT_EQ(fake::last_build()->format, cs.format);
    EXPECT_EQ(fake::last_build()->config.sample_rate, 16000u);
    EXPECT_EQ(fake::last_build()->config.channels, 1u);
    ASSERT_TRUE(fake::deliver({cs.buffer}));
    // The level is the library's measure of the converted buffer.
    EXPECT_EQ(audio::get_audio_level(state), audio::measure_level(cs.as_float));
    auto r = audio::stop_recording(state);
    ASSERT_TRUE(r);
    EXPECT_EQ(audio_packets(r->ogg), reference_packets(cs.as_float));
  }
}

// A 44.1 kHz device is opened at 44.1 kHz, and the session counts samples at 16 kHz. Each
// 512-sample buffer gives 512 × 16000 / 44100 ≈ 185.8, counted as 186.
TEST_F(Lifecycle, TheStreamIsBuiltWithTheDevicesOwnRateAndChannels) {
  fake::DeviceScript s;
  s.sample_rate = 44100;
  s.channels = 1;
  fake::set_device(s);
  ASSERT_TRUE(start());
  EXPECT_EQ(fake::last_build()->config.sample_rate, 44100u);
  EXPECT_EQ(fake::last_build()->config.channels, 1u);
  ASSERT_TRUE(fake::deliver({noise(512, 1), noise(512, 2)}));
  EXPECT_EQ((*state.session->lock())->total_samples, 2u * 186);
}

// Refusals compare the sample count with 80000, not the rounded seconds. So 79200 and 79999
// samples print as 5.0 s and are still refused, and only exactly 80000 samples succeed.
TEST_F(Lifecycle, SnapshotNeedsFiveSecondsAndLeavesTheRecordingRunning) {
  fake::set_device(mono16k());
  ASSERT_TRUE(start());
  struct Step { std::size_t add; std::string refusal; };
  // total 16 kHz samples after each step: 320, 48000, 68000 (4.25 s, a tie
  // that rounds to even), 79200 (4.95 s), 79999, 80000
  std::vector<Step> steps = {{320, "Too short for preview (0.0s < 5s)"},
                             {47680, "Too short for preview (3.0s < 5s)"},
                             {20000, "Too short for preview (4.2s < 5s)"},
                             {11200, "Too short for preview (5.0s < 5s)"},
                             {799, "Too short for preview (5.0s < 5s)"},
                             {1, ""}};
  for (const auto& step : steps) {
    ASSERT_TRUE(fake::deliver({noise(step.add, uint32_t(step.add))}));
    auto snap = audio::snapshot_audio(state);
    if (!step.refusal.empty()) {
      ASSERT_FALSE(snap);
      EXPECT_EQ(snap.error().message(), step.refusal);
    } else {
      ASSERT_TRUE(snap) << snap.error().message();
      EXPECT_DOUBLE_EQ(snap->duration, 5.0);
    }
  }
  // A second snapshot with no new audio succeeds again and leaves the session running.
  auto snap = audio::snapshot_audio(state);
  ASSERT_TRUE(snap);
  EXPECT_EQ(state_name(), "Recording");
  auto snapped = audio_packets(snap->ogg);
  // 80000 / 320 = 250 whole frames, so the snapshot holds no padded packet.
  EXPECT_EQ(snapped.size(), 250u);
  EXPECT_EQ(decoded_length(snap->ogg), 960 * 250 - 312);

  ASSERT_TRUE(fake::deliver({noise(1000, 99)}));  // the recording goes on
  auto final_stream = audio::stop_recording(state);
  ASSERT_TRUE(final_stream);
  auto all = audio_packets(final_stream->ogg);
  // The snapshot's packets must be exactly the first 250 of the final stream: taking it consumed
  // or reordered nothing.
  ASSERT_EQ(all.size(), 254u);  // 81000 samples: 253 frames and a padded one
  EXPECT_TRUE(std::equal(snapped.begin(), snapped.end(), all.begin()));
  // A new serial for every stream.
  EXPECT_NE(std::memcmp(&snap->ogg[14], &final_stream->ogg[14], 4), 0);
}

TEST_F(Lifecycle, SnapshotAnswersWithoutASessionOrPackets) {
  EXPECT_EQ(audio::snapshot_audio(state).error().message(), "No active recording session");
  ASSERT_TRUE(start());
  EXPECT_EQ(audio::snapshot_audio(state).error().message(), "No audio packets captured yet");
  ASSERT_TRUE(fake::deliver({noise(600, 1)}));  // 200 samples at 16 kHz: still no packet
  EXPECT_EQ(audio::snapshot_audio(state).error().message(), "No audio packets captured yet");
}

// A constant buffer of amplitude a reports level a, and the level is replaced by each new buffer,
// not accumulated.
TEST_F(Lifecycle, LevelFollowsTheLastBufferAndIsZeroWithoutASession) {
  EXPECT_EQ(audio::get_audio_level(state), 0.0f);
  ASSERT_TRUE(start());
  EXPECT_EQ(audio::get_audio_level(state), 0.0f);
  std::vector<float> loud(1024, 0.5f), quiet(1024, 0.125f);
  ASSERT_TRUE(fake::deliver({loud}));
  EXPECT_EQ(audio::get_audio_level(state), 0.5f);
  ASSERT_TRUE(fake::deliver({quiet}));
  EXPECT_EQ(audio::get_audio_level(state), 0.125f);
  ASSERT_TRUE(audio::stop_recording(state));
  EXPECT_EQ(audio::get_audio_level(state), 0.0f);
}

TEST_F(Lifecycle, OneLevelEventPerBufferWhileRecordingAndNoneAfterTheStop) {
  ASSERT_TRUE(start());
  // The empty buffer in the middle still sends one event, with level 0.
  ASSERT_TRUE(fake::deliver({std::vector<float>(1024, 0.5f), std::vector<float>{}, std::vector<float>(1024, 0.25f)}));
  auto events = app.events();
  ASSERT_EQ(messages_of(events), (std::vector<std::string>{"audio-level", "audio-level", "audio-level"}));
  EXPECT_EQ(events[0].payload, fw::Json(0.5));
  EXPECT_EQ(events[1].payload, fw::Json(0.0));
  EXPECT_EQ(events[2].payload, fw::Json(0.25));
  // The stop clears the flag first: a buffer still in flight is ignored.
  ASSERT_TRUE(audio::stop_recording(state));
  // Runs the capture callback by hand with the flag already cleared. It must drop the buffer
  // without calling the level callback.
  audio::process_samples(std::vector<float>(512, 0.5f), 2, 48000, *state.session, *state.is_recording,
                         [](float) { ADD_FAILURE() << "level sent after the stop"; });
  // deliver reports false when no stream is playing.
  EXPECT_FALSE(fake::deliver({std::vector<float>(1024, 0.5f)}));  // no stream is playing any more
  EXPECT_EQ(level_events(), 3u);
}

// Losing the device only prints the stream error. The flag, stream and session stay as they are,
// and the samples captured so far, 3200 = 10 frames, survive into the stop.
TEST_F(Lifecycle, ALostDeviceIsReportedAndTheRecordingSoFarKept) {
  fake::set_device(mono16k());
  ASSERT_TRUE(start());
  auto input = noise(3200, 5);
  ASSERT_TRUE(fake::deliver({input}));
  testing::internal::CaptureStderr();
  fake::vanish();
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(err, "Audio stream error: The requested device is no longer available (it may have been unplugged)\n");
  EXPECT_EQ(state_name(), "Recording");  // nothing changes until the stop
  EXPECT_FALSE(fake::deliver({noise(3200, 6)}));

  auto r = audio::stop_recording(state);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(audio_packets(r->ogg), reference_packets(input));
  EXPECT_EQ(state_name(), "Idle");

  // The vanished device stays gone, so a new start finds none until a device is scripted again.
  EXPECT_EQ(start().error().message(), "No default audio input device found");
  fake::set_device(mono16k());
  EXPECT_TRUE(start());
}

TEST_F(Lifecycle, StopAndSnapshotWhileBuffersKeepArriving) {
  // The device delivers as fast as it can while other threads snapshot and
  // stop: every stream that comes back is whole and decodable.
  for (int round = 0; round < 20; ++round) {
    SCOPED_TRACE(round);
    fake::set_device(mono16k());
    ASSERT_TRUE(start());
    ASSERT_TRUE(fake::deliver({noise(80000, 1)}));  // 5 s, so that snapshots succeed
    // Queues 400 short buffers for the device to deliver while the reader thread and the stop
    // below run.
    fake::push(std::vector<fake::Buffer>(400, noise(160, uint32_t(round))));
    std::thread reader([&] {
      for (int i = 0; i < 20; ++i) {
        auto snap = audio::snapshot_audio(state);
        if (snap) {
          EXPECT_EQ(decoded_length(snap->ogg), int64_t(960 * audio_packets(snap->ogg).size()) - 312);
        }
        (void)audio::get_audio_level(state);
      }
    });
    auto r = audio::stop_recording(state);
    reader.join();
    ASSERT_TRUE(r) << r.error().message();
    const auto packets = audio_packets(r->ogg).size();
    // At 20 ms per packet there are 50 packets per second. The 1e-9 keeps an exact product such as
    // 5.0 × 50 = 250 from rounding up to 251 through float error.
    EXPECT_EQ(packets, std::size_t(std::ceil(r->duration * 50 - 1e-9)));
    EXPECT_EQ(decoded_length(r->ogg), int64_t(960 * packets) - 312);
    EXPECT_EQ(state_name(), "Idle");
    EXPECT_EQ(fake::live_streams(), 0u);
  }
}

// ---- the command bodies ---------------------------------------------------------

TEST_F(Lifecycle, CommandBodiesAnswerAndEmitOnlyOnSuccess) {
  // The command bodies return plain string errors, and the level command succeeds with 0 when
  // there is no session.
  auto level = audio::get_audio_level_cmd(state);
  ASSERT_TRUE(level);
  EXPECT_EQ(*level, 0.0f);
  auto not_recording = audio::stop_recording_cmd(app.handle(), state);
  ASSERT_FALSE(not_recording);
  EXPECT_EQ(not_recording.error(), "Not currently recording");

  auto started = audio::start_recording_cmd(app.handle(), state);
  ASSERT_TRUE(started);
  // A successful start answers with a null JSON value.
  EXPECT_TRUE(started->is_null());
  auto again = audio::start_recording_cmd(app.handle(), state);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error(), "Already recording");

  ASSERT_TRUE(fake::deliver({std::vector<float>(9600, 0.5f)}));  // 1600 samples at 16 kHz
  EXPECT_EQ(*audio::get_audio_level_cmd(state), 0.5f);
  auto stopped = audio::stop_recording_cmd(app.handle(), state);
  ASSERT_TRUE(stopped);
  ASSERT_GE(stopped->size(), 4u);
  EXPECT_EQ(std::vector<uint8_t>(stopped->begin(), stopped->begin() + 4), (std::vector<uint8_t>{79, 103, 103, 83}));
  // 1600 samples are exactly 5 frames: 960 × 5 − 312 decoded samples.
  EXPECT_EQ(decoded_length(*stopped), 960 * 5 - 312);

  EXPECT_EQ(messages_of(app.events()),
            (std::vector<std::string>{"recording-started", "audio-level", "recording-stopped"}));
  // The started and stopped events carry null payloads, and only the level events carry a value.
  for (const auto& e : app.events()) {
    if (e.name != "audio-level") {
      EXPECT_TRUE(e.payload.is_null());
    }
  }

  // A failed start emits nothing.
  fake::remove_device();
  auto failed = audio::start_recording_cmd(app.handle(), state);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(), "No default audio input device found");
  // The failed start added no event to the three already recorded.
  EXPECT_EQ(app.events().size(), 3u);
}

TEST_F(Lifecycle, CopiesOfTheStateShareOneRecording) {
  // The copy shares the state's members through their pointers, so a start through the copy and a
  // stop through the original act on one recording.
  audio::AudioState copy = state;
  ASSERT_TRUE(audio::start_recording(app.handle(), copy));
  EXPECT_EQ(state_name(), "Recording");
  ASSERT_TRUE(fake::deliver({noise(9600, 3)}));
  EXPECT_TRUE(audio::stop_recording(state));
  EXPECT_FALSE(copy.is_recording->load());
}
