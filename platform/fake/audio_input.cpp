// The scripted audio input device of the tests. One process-wide device; each
// stream owns a thread that delivers the queued buffers while it plays.

#include "platform/audio_input.hpp"
#include "platform/fake/audio_input_fake.hpp"

#include <fmt/format.h>
#include <pthread.h>

#include <condition_variable>
#include <deque>
#include <mutex>
#include <set>
#include <thread>

namespace platform::audio_input {

// A copy of the script taken when the device was obtained, so later set_device or remove_device
// calls leave an existing Device unchanged.
struct Device::Impl {
  fake::DeviceScript script;
};

const std::string& Device::name() const { return impl_->script.name; }

// Flags read and written only under the shared FakeState mutex, by the stream's thread, play(),
// vanish() and the destructor.
struct Stream::Impl {
  DataCallback on_data;
  ErrorCallback on_error;
  bool playing = false;
  bool paused = false;  // the device went away
  bool stopping = false;
  // Set by vanish(); the stream thread reports it once through on_error and then sets
  // vanish_reported, which vanish() waits for.
  bool vanish_requested = false;
  bool vanish_reported = false;
  std::thread thread;
  ~Impl();
};

namespace {

// One queue serves every stream; whichever playing stream's thread wakes first takes the next
// buffer.
struct FakeState {
  std::mutex m;
  std::condition_variable cv;
  std::optional<fake::DeviceScript> device;
  std::deque<fake::Buffer> queue;
  // Buffers handed to on_data whose callback has not yet returned; wait_idle waits for zero.
  std::size_t in_flight = 0;
  std::size_t built = 0;
  std::size_t delivered = 0;
  std::optional<fake::BuildRequest> last_build;
  // Raw pointers to each Stream::Impl from build until its destructor erases it, so vanish and
  // any_playing can inspect them.
  std::set<Stream::Impl*> live;

  // Started, not paused by a vanish or a scripted start failure, and not being destroyed.
  bool any_playing() const {
    for (auto* s : live)
      if (s->playing && !s->paused && !s->stopping) return true;
    return false;
  }
};

FakeState& fake_state() {
  static FakeState state;
  return state;
}

// The span points into the buffer's own storage, so it is valid only while that buffer lives.
InputBuffer view(const fake::Buffer& buffer) {
  return std::visit([](const auto& v) -> InputBuffer { return std::span(v.data(), v.size()); }, buffer);
}

// The mutex is held while deciding and released around each callback, so a callback can call push,
// play or the counters without deadlock; a pending vanish report is handled before data.
void run_stream(Stream::Impl* s) {
  pthread_setname_np(pthread_self(), "fake-audio-in");
  auto& f = fake_state();
  std::unique_lock lock(f.m);
  while (!s->stopping) {
    if (s->vanish_requested && !s->vanish_reported) {
      // Paused before reporting, so no further buffer is taken while on_error runs.
      s->paused = true;
      lock.unlock();
      s->on_error({StreamError::Kind::DeviceNotAvailable,
                   "The requested device is no longer available (it may have been unplugged)"});
      lock.lock();
      s->vanish_reported = true;
      f.cv.notify_all();
      continue;
    }
    if (s->playing && !s->paused && !f.queue.empty()) {
      fake::Buffer buffer = std::move(f.queue.front());
      f.queue.pop_front();
      // Raised before unlocking, so wait_idle, seeing an empty queue, still waits for this
      // callback to return.
      ++f.in_flight;
      lock.unlock();
      s->on_data(view(buffer));
      lock.lock();
      --f.in_flight;
      ++f.delivered;
      f.cv.notify_all();
      continue;
    }
    // Woken by notify_all from push, play, vanish, reset, the destructor and other stream threads;
    // the loop then re-checks its own flags.
    f.cv.wait(lock);
  }
}

}  // namespace

// Marks stopping under the lock and joins outside it, because the thread needs the mutex to see
// stopping and exit; a callback destroying its own stream would join its own thread.
Stream::Impl::~Impl() {
  auto& f = fake_state();
  {
    std::lock_guard lock(f.m);
    stopping = true;
    // Only a started stream empties the shared queue; an unplayed one leaves the buffers.
    if (playing) f.queue.clear();  // a dropped stream takes its pending input with it
    f.live.erase(this);
    f.cv.notify_all();
  }
  if (thread.joinable()) thread.join();
}

Stream::Stream() noexcept = default;
Stream::Stream(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Stream::Stream(Stream&&) noexcept = default;
Stream& Stream::operator=(Stream&&) noexcept = default;
Stream::~Stream() = default;

// Fails on a moved-from stream or one paused by a vanish or start failure; otherwise marks it
// playing and wakes its thread to drain the queue.
qv::Result<void> Stream::play() {
  if (!impl_) return qv::fail("The stream has been dropped");
  auto& f = fake_state();
  std::lock_guard lock(f.m);
  if (impl_->paused) return qv::fail("The requested device is no longer available");
  impl_->playing = true;
  f.cv.notify_all();
  return {};
}

void warm_up() {}
void finish_pending() {}  // a dropped stream here is gone when its destructor returns

// Copies the current script each call; after remove_device this gives nullopt while Devices
// already returned keep working.
std::optional<Device> default_input_device() {
  auto& f = fake_state();
  std::lock_guard lock(f.m);
  if (!f.device) return std::nullopt;
  return Device(std::make_shared<Device::Impl>(Device::Impl{*f.device}));
}

// Reads only the device's own copy, so no lock is taken.
qv::Result<SupportedStreamConfig> default_input_config(const Device& device) {
  const auto& script = device.impl()->script;
  if (script.config_fails) return qv::fail("The device's default input configuration could not be read");
  return SupportedStreamConfig{script.channels, script.sample_rate, script.sample_format};
}

// Checks run format, scripted build error, then callbacks, so a device with a build error still
// reports an unsupported format first; the stream's thread starts at once but waits until play().
qv::Result<Stream> build_input_stream(const Device& device, const StreamConfig& config, SampleFormat format,
                                      DataCallback on_data, ErrorCallback on_error) {
  const auto& script = device.impl()->script;
  // For I32 the message reads "The sample format I32 is not supported by this stream".
  if (format != SampleFormat::I16 && format != SampleFormat::U16 && format != SampleFormat::F32)
    return qv::fail(fmt::format("The sample format {} is not supported by this stream", format_name(format)));
  if (script.build_error) return qv::fail(*script.build_error);
  if (!on_data || !on_error) return qv::fail("An input stream needs a data and an error callback");

  auto impl = std::make_unique<Stream::Impl>();
  impl->on_data = std::move(on_data);
  impl->on_error = std::move(on_error);
  // A stream built on a device that scripts a start failure refuses play().
  if (script.start_fails) impl->paused = true;
  auto& f = fake_state();
  {
    std::lock_guard lock(f.m);
    ++f.built;
    f.last_build = fake::BuildRequest{config, format};
    f.live.insert(impl.get());
  }
  // The thread keeps the raw Impl pointer; moving the unique_ptr into the Stream does not move the
  // Impl, and its destructor joins before the memory goes.
  impl->thread = std::thread(run_stream, impl.get());
  return Stream(std::move(impl));
}

namespace fake {

// Leaves live streams and in_flight alone, so streams from an earlier test run on until destroyed.
void reset() {
  auto& f = fake_state();
  std::lock_guard lock(f.m);
  f.device.reset();
  f.queue.clear();
  f.built = 0;
  f.delivered = 0;
  f.last_build.reset();
  f.cv.notify_all();
}

void set_device(DeviceScript script) {
  auto& f = fake_state();
  std::lock_guard lock(f.m);
  f.device = std::move(script);
}

void remove_device() {
  auto& f = fake_state();
  std::lock_guard lock(f.m);
  f.device.reset();
}

// Buffers queue in order even when no stream plays, waiting for one to start.
void push(std::vector<Buffer> buffers) {
  auto& f = fake_state();
  std::lock_guard lock(f.m);
  for (auto& b : buffers) f.queue.push_back(std::move(b));
  f.cv.notify_all();
}

void wait_idle() {
  auto& f = fake_state();
  std::unique_lock lock(f.m);
  // Done once everything queued has been handed over and returned, or once no stream plays so
  // nothing would drain the queue; either way no data callback is running.
  f.cv.wait(lock, [&] { return (f.queue.empty() && f.in_flight == 0) || (!f.any_playing() && f.in_flight == 0); });
}

bool deliver(std::vector<Buffer> buffers) {
  {
    auto& f = fake_state();
    std::lock_guard lock(f.m);
    // Refuses without queuing when no stream plays, so a false return means nothing was pushed.
    if (!f.any_playing()) return false;
  }
  push(std::move(buffers));
  wait_idle();
  return true;
}

// Drops the device and pending buffers, flags each playing stream, then blocks until each has
// reported DeviceNotAvailable, is stopping, or is destroyed; streams not playing stay unpaused.
void vanish() {
  auto& f = fake_state();
  std::unique_lock lock(f.m);
  f.device.reset();
  // Chosen before the wait, so a stream started meanwhile is not flagged.
  std::vector<Stream::Impl*> affected;
  for (auto* s : f.live)
    if (s->playing && !s->paused && !s->stopping) affected.push_back(s);
  f.queue.clear();
  for (auto* s : affected) s->vanish_requested = true;
  f.cv.notify_all();
  f.cv.wait(lock, [&] {
    for (auto* s : affected)
      if (f.live.count(s) && !s->vanish_reported && !s->stopping) return false;
    return true;
  });
}

// Counts each successful build since reset, destroyed streams included.
std::size_t streams_built() {
  auto& f = fake_state();
  std::lock_guard lock(f.m);
  return f.built;
}

// Streams not yet destroyed; reset does not clear this.
std::size_t live_streams() {
  auto& f = fake_state();
  std::lock_guard lock(f.m);
  return f.live.size();
}

bool playing() {
  auto& f = fake_state();
  std::lock_guard lock(f.m);
  return f.any_playing();
}

std::optional<BuildRequest> last_build() {
  auto& f = fake_state();
  std::lock_guard lock(f.m);
  return f.last_build;
}

// Counts callbacks that have returned, so a buffer still inside on_data is not yet included.
std::size_t buffers_delivered() {
  auto& f = fake_state();
  std::lock_guard lock(f.m);
  return f.delivered;
}

}  // namespace fake
}  // namespace platform::audio_input
