// Audio input over PortAudio: the default input device (through ALSA, which
// reaches PulseAudio or PipeWire through its plug-in) in 32-bit float.
//
// PortAudio is initialised while any device or stream from it is alive and
// terminated after the last one goes, so every new recording sees the
// machine's current default device.

#include "platform/audio_input.hpp"

#include <alsa/asoundlib.h>
#include <dlfcn.h>
#include <fmt/format.h>
#include <portaudio.h>

#include <time.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdlib>
#include <mutex>
#include <vector>

#include "base/diag.hpp"

namespace platform::audio_input {

namespace {

void alsa_quiet(const char*, int, const char*, int, const char*, ...) {}
void jack_quiet(const char*) {}

// ALSA and JACK print about a hundred lines to standard error while PortAudio
// probes them on a machine without a sound server; none of it is ours to show.
void silence_backend_chatter() {
  static std::once_flag once;
  std::call_once(once, [] {
    snd_lib_error_set_handler(alsa_quiet);
    // libjack comes in with PortAudio; we do not link it ourselves.
    using SetFn = void (*)(void (*)(const char*));
    for (const char* name : {"jack_set_error_function", "jack_set_info_function"})
      if (auto fn = reinterpret_cast<SetFn>(dlsym(RTLD_DEFAULT, name))) fn(jack_quiet);
  });
}

// Pa_Initialize, Pa_Terminate and the device queries are not thread-safe.
// Recursive, because the last reference to a session may go while it is held.
std::recursive_mutex& pa_mutex() {
  static std::recursive_mutex m;
  return m;
}

struct PaSession {
  PaError status = paNoError;
  PaSession() {
    silence_backend_chatter();
    status = Pa_Initialize();
  }
  ~PaSession() {
    std::lock_guard lock(pa_mutex());
    if (status == paNoError) Pa_Terminate();
  }
  PaSession(const PaSession&) = delete;
  PaSession& operator=(const PaSession&) = delete;
};

// The live session, or a new one. Called with pa_mutex held.
std::shared_ptr<PaSession> acquire_session() {
  static std::weak_ptr<PaSession> current;
  if (auto s = current.lock()) return s;
  auto s = std::make_shared<PaSession>();
  if (s->status != paNoError) return nullptr;
  current = s;
  return s;
}

// With QV_TRACE_AUDIO set, one line at a stream's first buffer and one at
// its release, so that the time from a trigger to the first captured
// buffer and the time a stop spends here can be read from outside.
bool tracing() {
  static const bool on = std::getenv("QV_TRACE_AUDIO") != nullptr;
  return on;
}

int64_t monotonic_ns() {
  timespec t{};
  clock_gettime(CLOCK_MONOTONIC, &t);
  return int64_t(t.tv_sec) * 1000000000 + t.tv_nsec;
}

constexpr const char* kDeviceLost = "The requested device is no longer available (it may have been unplugged)";

}  // namespace

struct Device::Impl {
  std::shared_ptr<PaSession> session;
  PaDeviceIndex index = paNoDevice;
  std::string name;
  double default_rate = 0;
  int max_input_channels = 0;
  PaTime latency = 0;
  int64_t asked_at = 0;  // when it was asked for (CLOCK_MONOTONIC, ns)
};

const std::string& Device::name() const { return impl_->name; }

struct Stream::Impl {
  std::shared_ptr<PaSession> session;
  PaStream* stream = nullptr;
  SampleFormat format = SampleFormat::F32;
  uint16_t channels = 1;
  DataCallback on_data;
  ErrorCallback on_error;
  std::vector<uint16_t> unsigned_scratch;
  std::atomic<bool> closing{false};
  int64_t asked_at = 0;
  bool first_seen = false;  // callback thread only

  ~Impl() {
    closing.store(true);
    if (stream) {
      // Abort returns once the callback has finished; pending input is not wanted.
      Pa_AbortStream(stream);
      Pa_CloseStream(stream);
    }
  }

  static int on_buffer(const void* input, void*, unsigned long frames, const PaStreamCallbackTimeInfo*,
                       PaStreamCallbackFlags, void* user) {
    auto* self = static_cast<Impl*>(user);
    if (!input || self->closing.load(std::memory_order_relaxed)) return paContinue;
    if (!self->first_seen) {
      self->first_seen = true;
      if (tracing()) {
        const int64_t now = monotonic_ns();
        qv::eprintln("audio input: first buffer at {} ns (monotonic), {:.1f} ms after the device was asked for", now,
                     double(now - self->asked_at) / 1e6);
      }
    }
    const std::size_t n = frames * self->channels;
    try {
      switch (self->format) {
        case SampleFormat::I16:
          self->on_data(std::span(static_cast<const int16_t*>(input), n));
          break;
        case SampleFormat::U16: {
          // PortAudio has no unsigned 16-bit format: capture signed and move the origin.
          auto* in = static_cast<const int16_t*>(input);
          self->unsigned_scratch.resize(n);
          for (std::size_t i = 0; i < n; ++i) self->unsigned_scratch[i] = uint16_t(in[i]) ^ 0x8000u;
          self->on_data(std::span<const uint16_t>(self->unsigned_scratch.data(), n));
          break;
        }
        default:
          self->on_data(std::span(static_cast<const float*>(input), n));
          break;
      }
    } catch (...) {
      // An exception must not unwind into PortAudio's C thread; the buffer is lost.
    }
    return paContinue;
  }

  // The stream became inactive. Unless we closed it, its device went away.
  static void on_finished(void* user) {
    auto* self = static_cast<Impl*>(user);
    if (self->closing.load()) return;
    try {
      self->on_error({StreamError::Kind::DeviceNotAvailable, kDeviceLost});
    } catch (...) {
    }
  }
};

Stream::Stream() noexcept = default;
Stream::Stream(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Stream::Stream(Stream&&) noexcept = default;
Stream& Stream::operator=(Stream&&) noexcept = default;
Stream::~Stream() {
  if (!impl_ || !tracing()) return;
  const int64_t begun = monotonic_ns();
  impl_.reset();
  qv::eprintln("audio input: stream released in {:.2f} ms on the stopping thread", double(monotonic_ns() - begun) / 1e6);
}

qv::Result<void> Stream::play() {
  if (!impl_ || !impl_->stream) return qv::fail("The stream has been dropped");
  PaError err = Pa_StartStream(impl_->stream);
  if (err != paNoError) return qv::fail(fmt::format("Failed to start the input stream: {}", Pa_GetErrorText(err)));
  return {};
}

std::optional<Device> default_input_device() {
  const int64_t asked_at = monotonic_ns();
  std::lock_guard lock(pa_mutex());
  auto session = acquire_session();
  if (!session) return std::nullopt;
  PaDeviceIndex index = Pa_GetDefaultInputDevice();
  if (index == paNoDevice) return std::nullopt;
  const PaDeviceInfo* info = Pa_GetDeviceInfo(index);
  if (!info) return std::nullopt;
  auto impl = std::make_shared<Device::Impl>();
  impl->session = std::move(session);
  impl->index = index;
  impl->name = info->name ? info->name : "";
  impl->default_rate = info->defaultSampleRate;
  impl->max_input_channels = info->maxInputChannels;
  impl->latency = info->defaultHighInputLatency;
  impl->asked_at = asked_at;
  return Device(std::move(impl));
}

qv::Result<SupportedStreamConfig> default_input_config(const Device& device) {
  const auto& d = *device.impl();
  if (d.max_input_channels < 1) return qv::fail(fmt::format("The device \"{}\" has no input channels", d.name));
  if (!(d.default_rate >= 1.0) || d.default_rate > 4.0e9)
    return qv::fail(fmt::format("The device \"{}\" reports no usable sample rate", d.name));
  // The ALSA "default" device (PulseAudio, PipeWire) advertises 32 channels of
  // which only a few carry the source; at most two are a microphone's own.
  auto channels = uint16_t(std::min(d.max_input_channels, 2));
  return SupportedStreamConfig{channels, uint32_t(std::lround(d.default_rate)), SampleFormat::F32};
}

qv::Result<Stream> build_input_stream(const Device& device, const StreamConfig& config, SampleFormat format,
                                      DataCallback on_data, ErrorCallback on_error) {
  PaSampleFormat pa_format;
  switch (format) {
    case SampleFormat::I16:
    case SampleFormat::U16: pa_format = paInt16; break;
    case SampleFormat::F32: pa_format = paFloat32; break;
    default:
      return qv::fail(fmt::format("The sample format {} is not supported by this stream", format_name(format)));
  }
  if (config.channels == 0) return qv::fail("An input stream needs at least one channel");
  if (!on_data || !on_error) return qv::fail("An input stream needs a data and an error callback");

  const auto& d = *device.impl();
  auto impl = std::make_unique<Stream::Impl>();
  impl->session = d.session;
  impl->format = format;
  impl->channels = config.channels;
  impl->on_data = std::move(on_data);
  impl->on_error = std::move(on_error);
  impl->asked_at = d.asked_at;

  PaStreamParameters params{};
  params.device = d.index;
  params.channelCount = config.channels;
  params.sampleFormat = pa_format;
  params.suggestedLatency = d.latency;
  PaError err = Pa_OpenStream(&impl->stream, &params, nullptr, double(config.sample_rate),
                              paFramesPerBufferUnspecified, paNoFlag, &Stream::Impl::on_buffer, impl.get());
  if (err != paNoError) {
    impl->stream = nullptr;
    return qv::fail(fmt::format("Failed to build the input stream: {}", Pa_GetErrorText(err)));
  }
  Pa_SetStreamFinishedCallback(impl->stream, &Stream::Impl::on_finished);
  return Stream(std::move(impl));
}

}  // namespace platform::audio_input
