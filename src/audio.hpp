#pragma once
// The recording engine: the managed audio state, the recording lifecycle
// (start, stop, snapshot, level), the capture pipeline that turns each input
// buffer into 16 kHz mono Opus packets, and the IPC command bodies.

#include "base/error.hpp"
#include "framework/app.hpp"
#include "platform/audio_input.hpp"
#include "src/ogg_opus.hpp"

#include <opus/opus.h>

#include <array>
#include <atomic>
#include <cstdint>
#include <exception>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace audio {

inline constexpr uint32_t kSampleRate = 16000;   // what is encoded
inline constexpr std::size_t kFrameSamples = 320;  // 20 ms at 16 kHz
inline constexpr std::size_t kMaxPacketBytes = 4000;
inline constexpr int kOpusApplication = 2049;  // OPUS_APPLICATION_AUDIO
inline constexpr int kBitrate = 24000;

// A mutex with its value. A holder that leaves by an exception marks it
// poisoned, since the value may then be half-changed; the capture pipeline
// does not append to a poisoned session.
template <class T>
class Guarded {
 public:
  class Lock {
   public:
    explicit Lock(Guarded& g) : g_(g), lock_(g.m_), exceptions_(std::uncaught_exceptions()) {}
    ~Lock() {
      if (std::uncaught_exceptions() > exceptions_) g_.poisoned_ = true;
    }
    Lock(const Lock&) = delete;
    Lock& operator=(const Lock&) = delete;
    bool poisoned() const { return g_.poisoned_; }
    void clear_poison() { g_.poisoned_ = false; }
    T& operator*() { return g_.value_; }
    T* operator->() { return &g_.value_; }

   private:
    Guarded& g_;
    std::lock_guard<std::mutex> lock_;
    int exceptions_;
  };
  Lock lock() { return Lock(*this); }  // any thread

 private:
  std::mutex m_;
  T value_{};
  bool poisoned_ = false;
};

struct EncoderDeleter {
  void operator()(OpusEncoder* e) const { opus_encoder_destroy(e); }
};
using Encoder = std::unique_ptr<OpusEncoder, EncoderDeleter>;

// One recording's encoder and buffers.
struct RecordingSession {
  Encoder encoder;           // 16 kHz, mono, application 2049, 24000 bit/s
  std::vector<float> pcm;    // 16 kHz samples not yet encoded; < 320 between buffers
  OggOpusBuilder packets;    // one 20 ms Opus packet each, in capture order, paged as they come
  uint64_t total_samples = 0;  // 16 kHz samples appended since the start
  float level = 0;           // of the last buffer, 0 to 1
  uint16_t pre_skip = 0;     // encoder lookahead in 16 kHz samples (0 if unknown)
};

// Owns the input stream so that the shared state can hold it and any thread
// can end capture by dropping it.
class SendStream {
 public:
  explicit SendStream(platform::audio_input::Stream stream) : stream_(std::move(stream)) {}

 private:
  platform::audio_input::Stream stream_;
};

using SessionSlot = Guarded<std::optional<RecordingSession>>;
using StreamSlot = Guarded<std::optional<SendStream>>;

// Where a transition of the lifecycle may be held by a test, to replay an
// interleaving of two triggers deterministically.
enum class LifecyclePoint {
  Waiting,              // a transition found another one in progress and waits for it
  StartBeforePublish,   // start: the stream plays, not yet stored nor flagged
  StopAfterStreamDrop,  // stop: the flag is clear and capture has ended, the session not yet taken
  SnapshotBeforeCopy,   // snapshot: about to copy the session's packets
};
using LifecycleHook = std::function<void(LifecyclePoint)>;

// The managed audio state. Copies share the members; the stream's data
// callback holds its own references to `session` and `is_recording`.
// Every start, stop and snapshot runs its test of the state and its change
// of it as one step under `lifecycle`, so two triggers at nearly the same
// moment are ordered: a stop during a start stops the recording that start
// makes, a start during a stop waits until the stopped session is taken,
// and of two starts one records. The data callback never takes `lifecycle`,
// so dropping the stream under it cannot deadlock. No code path holds the
// session and stream mutexes at once.
struct AudioState {
  AudioState();  // no session, not recording, no stream
  std::shared_ptr<SessionSlot> session;
  std::shared_ptr<std::atomic<bool>> is_recording;
  std::shared_ptr<StreamSlot> stream;
  std::shared_ptr<std::mutex> lifecycle;
  // Tests only: called at each point above, on the transition's thread. Set
  // it before any transition runs.
  std::shared_ptr<LifecycleHook> hook;
};

// A finished (or previewed) recording.
struct Recording {
  std::vector<uint8_t> ogg;  // the Ogg Opus stream
  double duration = 0;       // total_samples / 16000, in seconds
};

// Where each buffer's level goes ("audio-level" in the application).
using LevelSink = std::function<void(float level)>;

// ---- lifecycle (any thread) ---------------------------------------------------

// Opens the default input device, an encoder and a fresh session; every
// buffer then goes through process_samples and its level to `emit_level`.
qv::Result<void> start_recording(AudioState& state, LevelSink emit_level);
// The same, emitting "audio-level" through `app`.
qv::Result<void> start_recording(fw::AppHandle app, AudioState& state);
// Ends capture; the whole recording as an Ogg Opus stream.
qv::Result<Recording> stop_recording(AudioState& state);
// What has been encoded so far (5 s at least); the recording goes on.
qv::Result<Recording> snapshot_audio(AudioState& state);
// The last buffer's level, 0 when no session is stored. Never fails.
float get_audio_level(AudioState& state);

// ---- capture pipeline (callback thread; the pieces are pure) -------------------

std::vector<float> convert_i16(std::span<const int16_t> samples);
std::vector<float> convert_u16(std::span<const uint16_t> samples);
// ceil(n / channels) mono samples; a short last group is divided by `channels` too.
std::vector<float> downmix(std::span<const float> samples, uint16_t channels);
// Root mean square, at most 1.0 (a NaN gives 1.0); 0 for no samples.
float measure_level(std::span<const float> mono);
// Linear, per buffer, ceil(m / (rate / 16000)) samples; unchanged at 16 kHz.
std::vector<float> resample_to_16k(std::span<const float> mono, uint32_t sample_rate);
// Clamped to [-1, 1] (NaN to -1), times 32767, truncated toward zero.
int16_t to_i16(float sample);
// Encodes one 320-sample frame into `out`: the packet's length, or nothing on
// an encoder error.
std::optional<std::size_t> encode_frame_into(OpusEncoder* encoder, std::span<const float> frame,
                                             std::array<unsigned char, kMaxPacketBytes>& out);
// Encodes one 320-sample frame and appends its packet; an encoder error loses the frame.
template <class Packets>
void encode_frame(OpusEncoder* encoder, std::span<const float> frame, Packets& packets) {
  std::array<unsigned char, kMaxPacketBytes> out{};
  if (auto n = encode_frame_into(encoder, frame, out)) packets.push_back(std::span<const uint8_t>(out.data(), *n));
}

// One buffer of interleaved samples. Does nothing when `is_recording` is
// clear; otherwise mixes, measures, resamples, appends, encodes complete
// frames, and then (outside the lock) hands the level to `emit_level`.
void process_samples(std::span<const float> samples, uint16_t channels, uint32_t sample_rate, SessionSlot& session,
                     const std::atomic<bool>& is_recording, const LevelSink& emit_level);

// A level as a JSON number that prints as the single-precision value does.
fw::Json level_json(float level);

// ---- IPC command bodies (async runtime) -----------------------------------------

// start_recording, then "recording-started"; answers null.
std::expected<fw::Json, std::string> start_recording_cmd(fw::AppHandle app, AudioState& state);
// stop_recording, then "recording-stopped"; answers the stream's bytes.
std::expected<std::vector<uint8_t>, std::string> stop_recording_cmd(fw::AppHandle app, AudioState& state);
// get_audio_level.
std::expected<float, std::string> get_audio_level_cmd(AudioState& state);

}  // namespace audio
