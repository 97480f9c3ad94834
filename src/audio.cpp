/*
 * Records from the default input device into an Ogg Opus stream held in shared state.
 * start_recording builds an encoder and a fresh session, then an input stream whose data callback
 * sends every buffer through process_samples: convert to float, down-mix, measure, resample to 16
 * kHz, append, and encode each full 320-sample frame into the session's packet builder.
 * stop_recording clears the flag, drops the stream, takes the session and encodes the padded
 * remainder; snapshot_audio copies the packets so far and leaves the recording running. Every
 * start, stop and snapshot runs under the lifecycle mutex via transition(), while the callback
 * touches only the session mutex and the flag.
 */
#include "src/audio.hpp"

#include "base/diag.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdlib>
#include <variant>

namespace audio {

namespace ain = platform::audio_input;

AudioState::AudioState()
    : session(std::make_shared<SessionSlot>()),
      is_recording(std::make_shared<std::atomic<bool>>(false)),
      stream(std::make_shared<StreamSlot>()),
      lifecycle(std::make_shared<std::mutex>()) {}

// ---- capture pipeline -----------------------------------------------------------

std::vector<float> convert_i16(std::span<const int16_t> samples) {
  std::vector<float> out(samples.size());
  // Dividing by 32767 maps 32767 to exactly 1.0 and -32768 to about -1.00003, just below -1;
  // to_i16 later clamps it back.
  for (std::size_t i = 0; i < samples.size(); ++i) out[i] = float(samples[i]) / 32767.0f;
  return out;
}

std::vector<float> convert_u16(std::span<const uint16_t> samples) {
  std::vector<float> out(samples.size());
  // 0 maps to -1.0 and 65535 to 1.0; the midpoint 32768 gives about 0.0000153, not exactly 0.
  for (std::size_t i = 0; i < samples.size(); ++i) out[i] = (float(samples[i]) / 65535.0f) * 2.0f - 1.0f;
  return out;
}

std::vector<float> downmix(std::span<const float> samples, uint16_t channels) {
  if (channels == 0) return {};
  const std::size_t n = samples.size();
  // Rounded up so a trailing partial group still yields a sample: 7 samples over 2 channels give
  // 4, the last holding one sample divided by 2.
  const std::size_t m = (n + channels - 1) / channels;
  const float divisor = float(channels);
  std::vector<float> mono(m);
  for (std::size_t g = 0; g < m; ++g) {
    const std::size_t first = g * channels;
    const std::size_t last = std::min(n, first + channels);
    float sum = 0.0f;
    for (std::size_t i = first; i < last; ++i) sum += samples[i];
    mono[g] = sum / divisor;
  }
  return mono;
}

float measure_level(std::span<const float> mono) {
  if (mono.empty()) return 0.0f;
  float sum = 0.0f;
  for (float x : mono) sum += x * x;
  // Root mean square: a buffer of 0.5 and -0.5 gives sqrt(0.25) = 0.5.
  const float level = std::sqrt(sum / float(mono.size()));
  return std::fmin(level, 1.0f);  // fmin picks 1.0 over a NaN
}

std::vector<float> resample_to_16k(std::span<const float> mono, uint32_t sample_rate) {
  const std::size_t m = mono.size();
  if (sample_rate == kSampleRate) return std::vector<float>(mono.begin(), mono.end());
  if (m == 0 || sample_rate == 0) return {};
  const double ratio = double(sample_rate) / double(kSampleRate);
  // Output length is the input span divided by the ratio, rounded up: 480 samples at 48 kHz (ratio
  // 3) give 160, and 441 at 44.1 kHz (ratio 2.75625) also give 160.
  const auto k = std::size_t(std::ceil(double(m) / ratio));
  std::vector<float> out(k);
  for (std::size_t i = 0; i < k; ++i) {
    const double p = ratio * double(i);
    const auto j = std::size_t(p);
    // Each buffer is resampled on its own, with positions starting at 0, so no sample carries
    // across buffers; a position past the second-to-last input repeats the last sample.
    if (j + 1 < m) {
      const double frac = p - double(j);
      out[i] = float((1.0 - frac) * double(mono[j]) + frac * double(mono[j + 1]));
    } else {
      out[i] = mono[std::min(j, m - 1)];
    }
  }
  return out;
}

int16_t to_i16(float sample) {
  float t = std::fmax(sample, -1.0f);  // fmax picks -1.0 over a NaN
  t = std::fmin(t, 1.0f);
  const float v = t * 32767.0f;
  // The conversion truncates toward zero: 0.5 becomes 16383.5 and then 16383.
  return int16_t(v);
}

std::optional<std::size_t> encode_frame_into(OpusEncoder* encoder, std::span<const float> frame,
                                             std::array<unsigned char, kMaxPacketBytes>& out) {
  // The array starts zeroed, so a frame shorter than 320 samples is padded with silence and
  // opus_encode always gets a full 320.
  std::array<opus_int16, kFrameSamples> pcm{};
  const std::size_t count = std::min(frame.size(), kFrameSamples);
  for (std::size_t i = 0; i < count; ++i) pcm[i] = to_i16(frame[i]);
  const opus_int32 n = opus_encode(encoder, pcm.data(), int(kFrameSamples), out.data(), opus_int32(out.size()));
  if (n < 0) return std::nullopt;  // the frame is lost; the recording goes on
  return std::min<std::size_t>(std::size_t(n), out.size());
}

void process_samples(std::span<const float> samples, uint16_t channels, uint32_t sample_rate, SessionSlot& session,
                     const std::atomic<bool>& is_recording, const LevelSink& emit_level) {
  // Checked before any work, so buffers arriving after a stop clears the flag, or before a start
  // sets it, change nothing.
  if (!is_recording.load()) return;
  // start_recording refuses such devices; a stray buffer from one is ignored.
  if (channels == 0 || sample_rate == 0) return;

  const std::vector<float> mono = downmix(samples, channels);
  const float level = measure_level(mono);
  std::vector<float> resampled;
  // At 16 kHz the mono samples are used in place, without a copy.
  std::span<const float> at_16k = mono;
  if (sample_rate != kSampleRate) {
    resampled = resample_to_16k(mono, sample_rate);
    at_16k = resampled;
  }

  {
    auto lock = session.lock();
    // A poisoned or absent session is left alone; the level is still emitted below.
    if (!lock.poisoned() && lock->has_value()) {
      RecordingSession& s = **lock;
      s.pcm.insert(s.pcm.end(), at_16k.begin(), at_16k.end());
      s.total_samples += at_16k.size();
      s.level = level;
      std::size_t taken = 0;
      // Frames are taken from the front: 300 leftover plus 160 new makes 460, so one frame is
      // encoded and 140 samples wait for the next buffer.
      while (s.pcm.size() - taken >= kFrameSamples) {
        encode_frame(s.encoder.get(), std::span<const float>(s.pcm.data() + taken, kFrameSamples), s.packets);
        taken += kFrameSamples;
      }
      // One erase after the loop rather than one per frame.
      s.pcm.erase(s.pcm.begin(), s.pcm.begin() + std::ptrdiff_t(taken));
    }
  }

  // Called after the session lock is released, so the sink never runs while that mutex is held.
  if (emit_level) emit_level(level);
}

fw::Json level_json(float level) {
  // Widened directly, 0.1f would print as 0.10000000149011612; the shortest
  // text of the float reads back as the double the page should see.
  return fw::Json(std::strtod(fmt::format("{}", level).c_str(), nullptr));
}

// ---- lifecycle --------------------------------------------------------------------

namespace {

std::string opus_error_debug(int code) { return fmt::format("{} ({})", code, opus_strerror(code)); }

void at(const AudioState& state, LifecyclePoint point) {
  if (state.hook && *state.hook) (*state.hook)(point);
}

// The one lifecycle step at a time.
std::unique_lock<std::mutex> transition(const AudioState& state) {
  // Trying first lets the Waiting hook fire only when another transition actually holds the mutex.
  std::unique_lock lock(*state.lifecycle, std::try_to_lock);
  if (!lock.owns_lock()) {
    at(state, LifecyclePoint::Waiting);
    lock.lock();
  }
  return lock;
}

bool capturable(ain::SampleFormat f) {
  return f == ain::SampleFormat::I16 || f == ain::SampleFormat::U16 || f == ain::SampleFormat::F32;
}

}  // namespace

qv::Result<void> start_recording(AudioState& state, LevelSink emit_level) {
  // Held to the end: the flag read here and the one set at the end are one step.
  const auto step = transition(state);
  // Read while the step is held, so of two starts only one sees the flag clear.
  if (state.is_recording->load()) return qv::fail("Already recording");

  auto device = ain::default_input_device();
  if (!device) return qv::fail("No default audio input device found");

  auto config = ain::default_input_config(*device);
  if (!config) return qv::fail(config.error(), "Failed to get default input config");
  const uint32_t sample_rate = config->sample_rate;
  const uint16_t channels = config->channels;
  const ain::SampleFormat format = config->sample_format;
  // The down-mix groups samples by channel and the resampler divides by the
  // rate: a device that reports neither cannot be captured.
  if (channels == 0) return qv::fail("Unsupported channel count: 0");
  if (sample_rate == 0) return qv::fail("Unsupported sample rate: 0 Hz");

  int err = OPUS_OK;
  // One channel at 16 kHz, matching what process_samples delivers.
  Encoder encoder(opus_encoder_create(int(kSampleRate), 1, kOpusApplication, &err));
  if (err != OPUS_OK || !encoder)
    return qv::fail(fmt::format("Failed to create Opus encoder: {}", opus_error_debug(err)));
  err = opus_encoder_ctl(encoder.get(), OPUS_SET_BITRATE(kBitrate));
  if (err != OPUS_OK) return qv::fail(fmt::format("Failed to set bitrate: {}", opus_error_debug(err)));
  opus_int32 lookahead = 0;
  uint16_t pre_skip = 0;
  // If the lookahead query fails, pre_skip stays 0.
  if (opus_encoder_ctl(encoder.get(), OPUS_GET_LOOKAHEAD(&lookahead)) == OPUS_OK) pre_skip = uint16_t(lookahead);

  {
    RecordingSession fresh;
    fresh.encoder = std::move(encoder);
    fresh.pcm.reserve(kFrameSamples);
    fresh.packets = OggOpusBuilder(pre_skip);
    fresh.pre_skip = pre_skip;
    auto lock = state.session->lock();
    *lock = std::move(fresh);  // a left-behind session goes, and with it any poison
    lock.clear_poison();
  }

  if (!capturable(format)) return qv::fail(fmt::format("Unsupported sample format: {}", ain::format_name(format)));

  // Captures copies of the shared pointers, not `state`, so the callback keeps the session and
  // flag alive on its own.
  auto on_data = [session = state.session, is_recording = state.is_recording, emit_level = std::move(emit_level),
                  sample_rate, channels](const ain::InputBuffer& buffer) {
    try {
      // The buffer variant is dispatched on element type: float goes through as is, int16 and
      // uint16 are converted first; any other type takes the uint16 branch.
      std::visit(
          [&](auto samples) {
            using T = typename decltype(samples)::element_type;
            if constexpr (std::is_same_v<T, const float>) {
              process_samples(samples, channels, sample_rate, *session, *is_recording, emit_level);
            } else if constexpr (std::is_same_v<T, const int16_t>) {
              process_samples(convert_i16(samples), channels, sample_rate, *session, *is_recording, emit_level);
            } else {
              process_samples(convert_u16(samples), channels, sample_rate, *session, *is_recording, emit_level);
            }
          },
          buffer);
    } catch (...) {
      // Nothing may unwind into the input layer's thread; the buffer is lost.
    }
  };
  auto on_error = [](const ain::StreamError& error) { qv::eprintln("Audio stream error: {}", error.text); };

  auto stream = ain::build_input_stream(*device, ain::StreamConfig{channels, sample_rate}, format, std::move(on_data),
                                        std::move(on_error));
  if (!stream) return std::unexpected(stream.error());

  if (auto played = stream->play(); !played) {
    *stream = ain::Stream();  // dropped before the failure is reported
    return qv::fail(played.error(), "Failed to start audio stream");
  }

  // The stream is stored before the flag is set, so a stop that sees the flag also finds a stream
  // to drop.
  at(state, LifecyclePoint::StartBeforePublish);
  {
    auto lock = state.stream->lock();
    *lock = SendStream(std::move(*stream));
  }
  state.is_recording->store(true);
  return {};
}

qv::Result<void> start_recording(fw::AppHandle app, AudioState& state) {
  // The emit's result is discarded; a failed emit loses one level update.
  return start_recording(state, [app](float level) { (void)app.emit("audio-level", level_json(level)); });
}

namespace {

// The flag, the stream and the session of a stop; the caller holds the
// lifecycle step.
qv::Result<RecordingSession> take_recording(AudioState& state) {
  if (!state.is_recording->load()) return qv::fail("Not currently recording");
  // First, so that every buffer still in flight is ignored from here on.
  state.is_recording->store(false);

  {
    auto lock = state.stream->lock();
    // Moved out and reset inside the stream lock, so the stream is destroyed while that mutex is
    // held; the data callback never takes it.
    std::optional<SendStream> taken = std::move(*lock);
    lock->reset();
    taken.reset();  // capture ends
  }
  at(state, LifecyclePoint::StopAfterStreamDrop);

  std::optional<RecordingSession> session;
  {
    auto lock = state.session->lock();
    session = std::move(*lock);
    lock->reset();
    lock.clear_poison();
  }
  // The flag can be set with no session only if something else emptied the slot; that case is
  // refused here.
  if (!session) return qv::fail("No recording session found");
  return std::move(*session);
}

}  // namespace

qv::Result<Recording> stop_recording(AudioState& state) {
  std::optional<RecordingSession> session;
  {
    // Held until the session is taken whole; the stream is assembled after.
    const auto step = transition(state);
    auto taken = take_recording(state);
    if (!taken) return std::unexpected(taken.error());
    session = std::move(*taken);
  }
  RecordingSession& s = *session;
  // The session is already taken by now, so this failure also ends the recording.
  if (s.total_samples == 0) return qv::fail("No audio samples captured");

  if (!s.pcm.empty()) {
    // A remainder of 140 samples gets 180 zeros appended to make one last full frame;
    // total_samples does not count the padding.
    s.pcm.resize(kFrameSamples, 0.0f);
    encode_frame(s.encoder.get(), s.pcm, s.packets);
  }
  // Based on captured samples: 80000 give 5.0 s.
  const double duration = double(s.total_samples) / double(kSampleRate);
  // The pages are written as packets arrive: only the last one closes here.
  auto ogg = std::move(s.packets).finish();
  if (!ogg) return std::unexpected(ogg.error());
  return Recording{std::move(*ogg), duration};
}

qv::Result<Recording> snapshot_audio(AudioState& state) {
  std::optional<OggOpusBuilder::Copy> packets;
  uint64_t total_samples = 0;
  {
    const auto step = transition(state);
    // The packets are copied under both the step and the session lock, and finished into a stream
    // after both are released.
    at(state, LifecyclePoint::SnapshotBeforeCopy);
    auto lock = state.session->lock();
    if (!lock->has_value()) return qv::fail("No active recording session");
    const RecordingSession& s = **lock;
    if (s.packets.empty()) return qv::fail("No audio packets captured yet");
    total_samples = s.total_samples;
    const double duration = double(total_samples) / double(kSampleRate);
    // 79999 samples give 4.99994 s, refused with the message "Too short for preview (5.0s < 5s)".
    if (duration < 5.0) return qv::fail(fmt::format("Too short for preview ({:.1f}s < 5s)", duration));
    packets.emplace(s.packets.copy());
  }
  const double duration = double(total_samples) / double(kSampleRate);
  // A stream of its own: a fresh serial, the last packet so far ending it.
  auto ogg = std::move(*packets).finish(draw_serial());
  if (!ogg) return std::unexpected(ogg.error());
  return Recording{std::move(*ogg), duration};
}

float get_audio_level(AudioState& state) {
  auto lock = state.session->lock();
  // Reads the level whether or not the session is poisoned.
  return lock->has_value() ? (*lock)->level : 0.0f;
}

// ---- IPC command bodies -----------------------------------------------------------

std::expected<fw::Json, std::string> start_recording_cmd(fw::AppHandle app, AudioState& state) {
  // Only the error's message crosses to the page, and "recording-started" is emitted only after a
  // successful start.
  if (auto started = start_recording(app, state); !started) return std::unexpected(started.error().message());
  (void)app.emit("recording-started", nullptr);
  return fw::Json(nullptr);
}

std::expected<std::vector<uint8_t>, std::string> stop_recording_cmd(fw::AppHandle app, AudioState& state) {
  auto recording = stop_recording(state);
  if (!recording) return std::unexpected(recording.error().message());
  (void)app.emit("recording-stopped", nullptr);
  return std::move(recording->ogg);
}

std::expected<float, std::string> get_audio_level_cmd(AudioState& state) { return get_audio_level(state); }

}  // namespace audio
