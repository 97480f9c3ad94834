#pragma once
// Audio input: the default host's default input device, its default input
// configuration, and an input stream that hands interleaved buffers to a data
// callback on the layer's own thread. The backend is chosen at link time
// (platform/linux: PortAudio; platform/fake: a scripted device for tests).

#include "base/error.hpp"

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>

namespace platform::audio_input {

// The formats a device may report. The engine captures only I16, U16 and F32.
enum class SampleFormat { I8, I16, I32, I64, U8, U16, U32, U64, F32, F64 };

// "I16", "F32", ...: the layer's name for a format, as shown in messages. any thread
constexpr std::string_view format_name(SampleFormat format) {
  switch (format) {
    case SampleFormat::I8: return "I8";
    case SampleFormat::I16: return "I16";
    case SampleFormat::I32: return "I32";
    case SampleFormat::I64: return "I64";
    case SampleFormat::U8: return "U8";
    case SampleFormat::U16: return "U16";
    case SampleFormat::U32: return "U32";
    case SampleFormat::U64: return "U64";
    case SampleFormat::F32: return "F32";
    case SampleFormat::F64: return "F64";
  }
  return "unknown";
}

// A device's preferred way of capturing.
struct SupportedStreamConfig {
  uint16_t channels = 0;
  uint32_t sample_rate = 0;  // Hz
  SampleFormat sample_format = SampleFormat::F32;
};

// What a stream is built with. The buffer size is always the layer's default.
struct StreamConfig {
  uint16_t channels = 0;
  uint32_t sample_rate = 0;  // Hz
};

// One buffer of interleaved samples, typed by the stream's sample format. The
// memory belongs to the layer and is valid only during the callback.
using InputBuffer = std::variant<std::span<const int16_t>, std::span<const uint16_t>, std::span<const float>>;

struct StreamError {
  enum class Kind {
    DeviceNotAvailable,  // the device went away; the stream is paused
    BackendSpecific,
  };
  Kind kind = Kind::BackendSpecific;
  std::string text;
};

using DataCallback = std::function<void(const InputBuffer& buffer)>;
using ErrorCallback = std::function<void(const StreamError& error)>;

// A capture device. Copyable; keeps what it needs of the backend alive.
class Device {
 public:
  struct Impl;
  explicit Device(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}
  const std::string& name() const;  // any thread
  const std::shared_ptr<Impl>& impl() const { return impl_; }

 private:
  std::shared_ptr<Impl> impl_;
};

// An input stream. Move-only; destroying it stops the callbacks: once the
// destructor returns, neither callback runs again. The device itself may be
// let go of a little later, off the destroying thread; a stream built after
// that waits for it. Never destroy it from inside one of its own callbacks.
class Stream {
 public:
  struct Impl;
  Stream() noexcept;
  explicit Stream(std::unique_ptr<Impl> impl);
  Stream(Stream&&) noexcept;
  Stream& operator=(Stream&&) noexcept;
  ~Stream();  // any thread except the stream's callback thread

  // any thread. Starts delivering buffers.
  qv::Result<void> play();
  explicit operator bool() const { return impl_ != nullptr; }

 private:
  std::unique_ptr<Impl> impl_;
};

// any thread, returns at once. Readies the layer in the background (opening
// the audio library probes every device), so that the first recording does
// not wait for it; the layer is readied on first use without it.
void warm_up();

// any thread. Returns once every stream let go of has been closed and any
// due second look at the devices has been taken; until a stream is built or
// let go of again, the layer then does nothing in the background. For code
// that changes the machine's sound set-up next (tests).
void finish_pending();

// any thread. The default host's default input device, or none.
std::optional<Device> default_input_device();

// any thread. The device's default input configuration, or an error.
qv::Result<SupportedStreamConfig> default_input_config(const Device& device);

// any thread. Builds a paused stream delivering `format` samples; refuses a
// format other than I16, U16 and F32. Both callbacks run on the callback
// thread, one call at a time.
qv::Result<Stream> build_input_stream(const Device& device, const StreamConfig& config, SampleFormat format,
                                      DataCallback on_data, ErrorCallback on_error);

}  // namespace platform::audio_input
