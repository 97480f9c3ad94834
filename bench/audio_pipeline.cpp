// The recording engine's hot paths: the capture pipeline per buffer against
// bare libopus on the same 16 kHz frames, stop and snapshot of a 5-minute
// recording, and the peak memory of a 10-minute one.
//
//   bench_audio_pipeline                     all of them
//   bench_audio_pipeline --benchmark_filter=Memory

#include "src/audio.hpp"

#include <benchmark/benchmark.h>
#include <sys/wait.h>
#include <unistd.h>
#include <malloc.h>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <random>
#include <chrono>
#include <string>

namespace {

const char* kText =
    "Quorvelin turns your voice into text wherever you type. Press the shortcut, speak, and the words appear.";

// espeak-ng's speech through sox in the given layout, or a synthetic voice-
// like signal (tones with a syllable envelope and noise) without the tools.
template <class T>
std::vector<T> speech(uint32_t rate, int channels, const char* encoding, int bits) {
  std::vector<T> out;
  const std::string cmd = fmt::format(
      "espeak-ng --stdout '{}' 2>/dev/null | sox -t wav - -r {} -c {} -e {} -b {} -t raw - 2>/dev/null", kText, rate,
      channels, encoding, bits);
  if (FILE* p = popen(cmd.c_str(), "r")) {
    T buf[4096];
    std::size_t n;
    while ((n = std::fread(buf, sizeof(T), 4096, p)) > 0) out.insert(out.end(), buf, buf + n);
    pclose(p);
  }
  if (out.size() > rate) return out;
  out.clear();
  std::mt19937 g(1);
  std::normal_distribution<double> noise(0, 0.02);
  for (uint32_t i = 0; i < rate * 5; ++i) {
    const double t = double(i) / rate;
    const double env = 0.5 + 0.5 * std::sin(2 * M_PI * 4 * t);
    const double v = env * (0.3 * std::sin(2 * M_PI * 180 * t) + 0.1 * std::sin(2 * M_PI * 900 * t)) + noise(g);
    for (int c = 0; c < channels; ++c) {
      if constexpr (std::is_same_v<T, float>) out.push_back(float(v));
      else out.push_back(T(std::lround(v * 32767)));
    }
  }
  return out;
}

audio::Encoder make_encoder() {
  int err = 0;
  audio::Encoder e(opus_encoder_create(16000, 1, audio::kOpusApplication, &err));
  opus_encoder_ctl(e.get(), OPUS_SET_BITRATE(audio::kBitrate));
  return e;
}

void fresh_session(audio::SessionSlot& slot) {
  audio::RecordingSession s;
  s.encoder = make_encoder();
  s.pcm.reserve(audio::kFrameSamples);
  s.packets = audio::OggOpusBuilder(104);
  s.pre_skip = 104;
  *slot.lock() = std::move(s);
}

// Interleaved buffers of `frames` frames cut from `samples`.
template <class T>
std::vector<std::vector<T>> cut(const std::vector<T>& samples, int channels, std::size_t frames) {
  std::vector<std::vector<T>> out;
  const std::size_t step = frames * channels;
  for (std::size_t at = 0; at + step <= samples.size(); at += step) out.emplace_back(samples.begin() + at, samples.begin() + at + step);
  return out;
}

// The 16 kHz frames that the pipeline makes of the buffers, as the encoder gets them.
template <class T>
std::vector<std::array<opus_int16, 320>> frames_of(const std::vector<std::vector<T>>& buffers, int channels,
                                                   uint32_t rate) {
  std::vector<float> at_16k;
  for (const auto& b : buffers) {
    std::vector<float> f;
    if constexpr (std::is_same_v<T, float>) f = b;
    else f = audio::convert_i16(b);
    auto r = audio::resample_to_16k(audio::downmix(f, uint16_t(channels)), rate);
    at_16k.insert(at_16k.end(), r.begin(), r.end());
  }
  std::vector<std::array<opus_int16, 320>> frames(at_16k.size() / 320);
  for (std::size_t i = 0; i < frames.size(); ++i)
    for (int j = 0; j < 320; ++j) frames[i][j] = audio::to_i16(at_16k[i * 320 + j]);
  return frames;
}

const auto& speech_48k_stereo() {
  static const auto buffers = cut(speech<float>(48000, 2, "floating-point", 32), 2, 512);
  return buffers;
}
const auto& speech_44k_mono_i16() {
  static const auto buffers = cut(speech<int16_t>(44100, 1, "signed-integer", 16), 1, 512);
  return buffers;
}

void set_audio_rate(benchmark::State& state, double audio_seconds) {
  // Audio seconds per CPU second.
  state.counters["audio_x"] = benchmark::Counter(audio_seconds, benchmark::Counter::kIsRate);
}

// ---- the capture pipeline per buffer ---------------------------------------------

void BM_Pipeline_48kStereoF32(benchmark::State& state) {
  const auto& buffers = speech_48k_stereo();
  audio::SessionSlot slot;
  fresh_session(slot);
  std::atomic<bool> recording{true};
  audio::LevelSink sink = [](float level) { benchmark::DoNotOptimize(level); };
  std::size_t i = 0, processed = 0;
  for (auto _ : state) {
    audio::process_samples(buffers[i], 2, 48000, slot, recording, sink);
    i = (i + 1) % buffers.size();
    ++processed;
    if (processed % 50000 == 0) {  // keep the packet list from growing without end
      state.PauseTiming();
      fresh_session(slot);
      state.ResumeTiming();
    }
  }
  set_audio_rate(state, double(processed) * 512 / 48000);
}
BENCHMARK(BM_Pipeline_48kStereoF32);

void BM_Pipeline_44kMonoI16(benchmark::State& state) {
  const auto& buffers = speech_44k_mono_i16();
  audio::SessionSlot slot;
  fresh_session(slot);
  std::atomic<bool> recording{true};
  audio::LevelSink sink = [](float level) { benchmark::DoNotOptimize(level); };
  std::size_t i = 0, processed = 0;
  for (auto _ : state) {
    // As the data callback does for 16-bit input: convert, then process.
    audio::process_samples(audio::convert_i16(buffers[i]), 1, 44100, slot, recording, sink);
    i = (i + 1) % buffers.size();
    ++processed;
    if (processed % 50000 == 0) {
      state.PauseTiming();
      fresh_session(slot);
      state.ResumeTiming();
    }
  }
  set_audio_rate(state, double(processed) * 512 / 44100);
}
BENCHMARK(BM_Pipeline_44kMonoI16);

// Bare libopus on the very frames the pipeline encodes: the floor it adds to.
template <class T>
void bare_opus(benchmark::State& state, const std::vector<std::vector<T>>& buffers, int channels, uint32_t rate) {
  const auto frames = frames_of(buffers, channels, rate);
  auto enc = make_encoder();
  unsigned char out[4000];
  std::size_t i = 0, encoded = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(opus_encode(enc.get(), frames[i].data(), 320, out, 4000));
    i = (i + 1) % frames.size();
    ++encoded;
  }
  set_audio_rate(state, double(encoded) * 0.02);
}
void BM_BareOpus_SameFramesAs48kStereo(benchmark::State& state) { bare_opus(state, speech_48k_stereo(), 2, 48000); }
void BM_BareOpus_SameFramesAs44kMono(benchmark::State& state) { bare_opus(state, speech_44k_mono_i16(), 1, 44100); }
BENCHMARK(BM_BareOpus_SameFramesAs48kStereo);
BENCHMARK(BM_BareOpus_SameFramesAs44kMono);

// ---- stop and snapshot of a 5-minute recording -------------------------------------

// 15000 packets of the sizes speech gives at 24 kbit/s (about 56 bytes).
const audio::PacketList& five_minutes_of_packets() {
  static const audio::PacketList packets = [] {
    audio::PacketList list;
    std::mt19937 g(5);
    std::normal_distribution<double> size(56, 10);
    std::vector<uint8_t> p(200);
    for (auto& b : p) b = uint8_t(g());
    for (int i = 0; i < 5 * 60 * 50; ++i)
      list.push_back(std::span<const uint8_t>(p.data(), std::size_t(std::clamp(size(g), 3.0, 200.0))));
    return list;
  }();
  return packets;
}

void recording_state(audio::AudioState& st, std::size_t waiting) {
  audio::RecordingSession s;
  s.encoder = make_encoder();
  s.packets = audio::OggOpusBuilder(104);
  for (auto p : five_minutes_of_packets()) s.packets.push_back(p);
  s.pcm.assign(waiting, 0.1f);
  s.total_samples = 5 * 60 * 16000 + waiting;
  s.pre_skip = 104;
  *st.session->lock() = std::move(s);
  st.is_recording->store(true);
}

void BM_StopRecording_5min(benchmark::State& state) {
  for (auto _ : state) {
    state.PauseTiming();
    audio::AudioState st;
    recording_state(st, 150);  // a partial last frame: the padded encode is part of a stop
    state.ResumeTiming();
    auto r = audio::stop_recording(st);
    benchmark::DoNotOptimize(r);
    state.PauseTiming();
    r = qv::fail("");  // freed outside the measurement
    state.ResumeTiming();
  }
}
BENCHMARK(BM_StopRecording_5min)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_SnapshotAudio_5min(benchmark::State& state) {
  audio::AudioState st;
  recording_state(st, 150);
  for (auto _ : state) {
    auto r = audio::snapshot_audio(st);
    benchmark::DoNotOptimize(r);
  }
}
BENCHMARK(BM_SnapshotAudio_5min)->Unit(benchmark::kMillisecond)->UseRealTime();

// ---- the stop of a real recording ---------------------------------------------------
//
// The session owns its packets, pushed one by one as capture pushes them, and
// each figure is taken in a fresh child process: "First" is that process's
// first stop (its output memory fresh from the system), "Later" a second one
// after the first recording was dropped.

void real_recording_state(audio::AudioState& st, int minutes) {
  audio::RecordingSession s;
  s.encoder = make_encoder();
  s.packets = audio::OggOpusBuilder(104);
  s.pre_skip = 104;
  std::mt19937 g(5);
  std::normal_distribution<double> size(56, 10);
  std::vector<uint8_t> p(200);
  for (auto& b : p) b = uint8_t(g());
  for (int i = 0; i < minutes * 60 * 50; ++i)
    s.packets.push_back(std::span<const uint8_t>(p.data(), std::size_t(std::clamp(size(g), 3.0, 200.0))));
  s.pcm.assign(150, 0.1f);  // a partial last frame: the padded encode is part of a stop
  s.total_samples = uint64_t(minutes) * 60 * 16000 + 150;
  *st.session->lock() = std::move(s);
  st.is_recording->store(true);
}

// Milliseconds of the `nth` stop (1 or 2) in a fresh process.
double stop_in_child(int minutes, int nth) {
  int fds[2];
  if (pipe(fds) != 0) return -1;
  const pid_t pid = fork();
  if (pid == 0) {
    double ms = -1;
    for (int i = 1; i <= nth; ++i) {
      audio::AudioState st;
      real_recording_state(st, minutes);
      const auto t0 = std::chrono::steady_clock::now();
      auto r = audio::stop_recording(st);
      const auto t1 = std::chrono::steady_clock::now();
      benchmark::DoNotOptimize(r);
      ms = r ? std::chrono::duration<double, std::milli>(t1 - t0).count() : -1;
    }
    (void)!write(fds[1], &ms, sizeof ms);
    _exit(0);
  }
  close(fds[1]);
  double ms = -1;
  (void)!read(fds[0], &ms, sizeof ms);
  close(fds[0]);
  waitpid(pid, nullptr, 0);
  return ms;
}

void BM_StopRealRecording(benchmark::State& state) {
  const int minutes = int(state.range(0));
  const int nth = int(state.range(1));
  for (auto _ : state) {
    const double ms = stop_in_child(minutes, nth);
    if (ms < 0) {
      state.SkipWithError("the stop failed");
      break;
    }
    state.SetIterationTime(ms / 1000);
  }
}
BENCHMARK(BM_StopRealRecording)
    ->ArgNames({"min", "nth"})
    ->Args({5, 1})
    ->Args({5, 2})
    ->Args({60, 1})
    ->Args({60, 2})
    ->Iterations(5)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

// ---- peak memory of a 10-minute recording ----------------------------------------

long status_kib(const char* field) {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line))
    if (line.rfind(field, 0) == 0) return std::stol(line.substr(std::strlen(field)));
  return -1;
}

// Records `seconds` of 48 kHz stereo speech through the pipeline and stops.
qv::Result<audio::Recording> record(double seconds, long* hwm_before_stop) {
  const auto& buffers = speech_48k_stereo();
  const std::size_t count = std::size_t(seconds * 48000 / 512);
  audio::AudioState st;
  fresh_session(*st.session);
  st.is_recording->store(true);
  audio::LevelSink sink = [](float) {};
  for (std::size_t i = 0; i < count; ++i)
    audio::process_samples(buffers[i % buffers.size()], 2, 48000, *st.session, *st.is_recording, sink);
  if (hwm_before_stop) *hwm_before_stop = status_kib("VmHWM:");
  return audio::stop_recording(st);
}

// Peak resident memory of a 10-minute recording, its stop included and the
// stream held, above the level before it. The baseline is taken after a
// 2-second recording, so that it holds what any recording needs once (the
// code pages of libopus, its stack, the encoder's allocations); that fixed
// part is reported on its own. Run this benchmark alone: memory that others
// freed would be reused unseen.
void BM_Memory_10minRecording(benchmark::State& state) {
  const double seconds = 600;
  (void)speech_48k_stereo();
  for (auto _ : state) {
    malloc_trim(0);
    std::ofstream("/proc/self/clear_refs") << "5";  // resets the peak to the current size
    const long cold = status_kib("VmHWM:");
    (void)record(2, nullptr);
    malloc_trim(0);
    std::ofstream("/proc/self/clear_refs") << "5";
    const long baseline = status_kib("VmHWM:");
    long recorded = 0;
    auto result = record(seconds, &recorded);
    const long peak = status_kib("VmHWM:");
    if (!result) {
      state.SkipWithError(result.error().message().c_str());
      break;
    }
    state.counters["ogg_bytes_per_s"] = double(result->ogg.size()) / seconds;
    state.counters["peak_bytes_per_s"] = double(peak - baseline) * 1024 / seconds;
    state.counters["capture_bytes_per_s"] = double(recorded - baseline) * 1024 / seconds;
    state.counters["first_use_kib"] = double(baseline - cold);
  }
}
BENCHMARK(BM_Memory_10minRecording)->Iterations(1)->Unit(benchmark::kSecond);

}  // namespace

BENCHMARK_MAIN();
