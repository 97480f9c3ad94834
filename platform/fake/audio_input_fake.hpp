#pragma once
// Test control of the scripted audio input device (platform/fake). Tests set
// up the device, then hand it buffers; the playing stream delivers them in
// order on its own thread ("fake-audio-in"), as a real device would.

#include "platform/audio_input.hpp"

#include <cstddef>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace platform::audio_input::fake {

struct DeviceScript {
  std::string name = "Fake Microphone";
  uint32_t sample_rate = 48000;
  uint16_t channels = 2;
  SampleFormat sample_format = SampleFormat::F32;
  bool config_fails = false;               // default_input_config answers an error
  std::optional<std::string> build_error;  // build_input_stream fails with this text
  bool start_fails = false;                // Stream::play fails
};

// One buffer of interleaved samples, delivered as the matching InputBuffer.
using Buffer = std::variant<std::vector<int16_t>, std::vector<uint16_t>, std::vector<float>>;

// What the last build_input_stream call asked for.
struct BuildRequest {
  StreamConfig config;
  SampleFormat format = SampleFormat::F32;
};

// any thread. Back to the start: no device, nothing queued, counters zero.
// Streams still alive keep running but receive nothing new.
void reset();

// any thread. Installs the default input device (replacing any earlier one).
void set_device(DeviceScript script);

// any thread. There is no default input device from now on.
void remove_device();

// any thread. Queues buffers for the playing stream; they wait while no stream
// plays. Returns at once.
void push(std::vector<Buffer> buffers);

// any thread. Waits until every queued buffer has been delivered (its data
// callback returned) or discarded (the stream was dropped or lost its device).
void wait_idle();

// any thread. push() then wait_idle(). False when no stream is playing, in
// which case nothing is queued.
bool deliver(std::vector<Buffer> buffers);

// any thread. The device disappears: a playing stream pauses, discards what
// is queued and reports DeviceNotAvailable to its error callback (this call
// waits for that report); afterwards there is no default input device.
void vanish();

// any thread. Observations.
std::size_t streams_built();  // successful build_input_stream calls since reset()
std::size_t live_streams();   // built and not yet destroyed
bool playing();               // a live stream is playing
std::optional<BuildRequest> last_build();
std::size_t buffers_delivered();  // since reset()

}  // namespace platform::audio_input::fake
