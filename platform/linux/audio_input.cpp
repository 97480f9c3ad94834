// Audio input over PortAudio: the default input device (through ALSA, which
// reaches PulseAudio or PipeWire through its plug-in) in 32-bit float.
//
// One PortAudio session serves the whole process. Opening it probes every
// device (a tenth of a second and more), so it is opened once, in the
// background at start-up (warm_up), and opened again only when the machine
// shows that its devices changed: no default input device, a stream that
// cannot be opened or started, a stream whose device went away. Between
// those, the ALSA default device follows the sound server by itself (a
// restarted server, a new default source).
//
// Opening the library, PortAudio's ALSA backend opens every device the ALSA
// configuration defines to learn what it can do, and opening a plug-in
// device loads its module with everything that module links: the AC-3
// encoder alone brings libavcodec with a dozen codec libraries and librsvg
// (about 8 MB of the process's memory), for devices nobody records from
// here. PortAudio's default input is the ALSA "default" device whenever that
// one records, else the first sound card that does, and sound cards come
// first in its list: so the opening looks at those alone (the other devices
// are refused to it), which finds the same default device. Only where that
// look finds none are all the others looked at.
//
// Closing a stream waits for the sound server (several milliseconds), so a
// dropped stream is only detached from its callbacks on the caller's thread
// and closed on the session's own thread; whatever opens a stream next first
// closes what is still waiting.

#include "platform/audio_input.hpp"

#include "base/diag.hpp"

#include <alsa/asoundlib.h>
#include <dlfcn.h>
#include <elf.h>
#include <fmt/format.h>
#include <link.h>
#include <portaudio.h>
#include <pthread.h>
#include <sys/mman.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cmath>
#include <condition_variable>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <expected>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

// PortAudio's JACK backend and ALSA's JACK plug-in each open a JACK client
// at every opening of the audio library, also where no JACK server runs.
// JACK's client library then opens its metadata database in shared memory
// (/dev/shm/jack_db-<uid>) under a lock that nobody clears: a process that
// ends while it holds it (quit during the start-up's warm-up) leaves every
// later JACK client of that user, this program's and every other's, hanging
// on it until the machine restarts. So a client is opened only when a JACK
// server is there to take it (its socket exists); otherwise the answer is
// the one JACK gives without a server, at once. The definition here comes
// before libjack's for every library in the process.
namespace {

bool jack_server_socket_exists(const char* server) {
  const std::string name = server && *server ? server : "default";
  const unsigned uid = getuid();
  for (const char* dir : {"/dev/shm", "/tmp"}) {
    // JACK 2, then JACK 1.
    if (access(fmt::format("{}/jack_{}_{}_0", dir, name, uid).c_str(), F_OK) == 0) return true;
    if (access(fmt::format("{}/jack-{}/{}/jack_0", dir, uid, name).c_str(), F_OK) == 0) return true;
  }
  return false;
}

}  // namespace

extern "C" void* jack_client_open(const char* client_name, int options, int* status, ...) {
  constexpr int kServerName = 0x04;                   // JackServerName: a server name follows
  constexpr int kNoServer = 0x01 | 0x10;              // JackFailure | JackServerFailed
  const char* server = std::getenv("JACK_DEFAULT_SERVER");
  if (options & kServerName) {
    va_list args;
    va_start(args, status);
    server = va_arg(args, const char*);
    va_end(args);
  }
  if (!jack_server_socket_exists(server)) {
    if (status) *status = kNoServer;
    return nullptr;
  }
  using Real = void* (*)(const char*, int, int*, ...);
  static const Real real = reinterpret_cast<Real>(dlsym(RTLD_NEXT, "jack_client_open"));
  if (!real) {
    if (status) *status = kNoServer;
    return nullptr;
  }
  return (options & kServerName) ? real(client_name, options, status, server) : real(client_name, options, status);
}

namespace platform::audio_input {

namespace {

void alsa_quiet(const char*, int, const char*, int, const char*, ...) {}
void jack_quiet(const char*) {}
int drop_text(FILE*, const char*, va_list) { return 0; }

#if defined(__x86_64__)
constexpr unsigned kJumpSlot = R_X86_64_JUMP_SLOT;
constexpr unsigned kGlobDat = R_X86_64_GLOB_DAT;
#elif defined(__aarch64__)
constexpr unsigned kJumpSlot = R_AARCH64_JUMP_SLOT;
constexpr unsigned kGlobDat = R_AARCH64_GLOB_DAT;
#endif

struct Redirect {
  const char* library;
  const char* symbol;
  void* replacement;
};

// Points the loaded `library`'s own imports of `symbol` (its slots in the
// global offset table: where the library calls it and where it takes its
// address) at `replacement`; nothing else in the process sees the change.
int redirect_import(dl_phdr_info* info, size_t, void* data) {
#ifdef __LP64__
  const auto& r = *static_cast<const Redirect*>(data);
  if (!info->dlpi_name || !std::strstr(info->dlpi_name, r.library)) return 0;
  const ElfW(Addr) base = info->dlpi_addr;
  const ElfW(Dyn)* dyn = nullptr;
  uintptr_t relro_begin = 0, relro_end = 0;
  for (int i = 0; i < info->dlpi_phnum; ++i) {
    const auto& ph = info->dlpi_phdr[i];
    if (ph.p_type == PT_DYNAMIC) dyn = reinterpret_cast<const ElfW(Dyn)*>(base + ph.p_vaddr);
    if (ph.p_type == PT_GNU_RELRO) {
      relro_begin = base + ph.p_vaddr;
      relro_end = relro_begin + ph.p_memsz;
    }
  }
  if (!dyn) return 1;
  ElfW(Addr) jmprel = 0, relatab = 0, symtab = 0, strtab = 0;
  ElfW(Xword) jmprel_size = 0, rela_size = 0, kind = 0;
  for (; dyn->d_tag != DT_NULL; ++dyn) {
    switch (dyn->d_tag) {
      case DT_JMPREL: jmprel = dyn->d_un.d_ptr; break;
      case DT_PLTRELSZ: jmprel_size = dyn->d_un.d_val; break;
      case DT_PLTREL: kind = dyn->d_un.d_val; break;
      case DT_RELA: relatab = dyn->d_un.d_ptr; break;
      case DT_RELASZ: rela_size = dyn->d_un.d_val; break;
      case DT_SYMTAB: symtab = dyn->d_un.d_ptr; break;
      case DT_STRTAB: strtab = dyn->d_un.d_ptr; break;
    }
  }
  if (!symtab || !strtab || (jmprel && kind != DT_RELA)) return 1;
  // glibc relocates these addresses in place; other loaders leave them relative.
  auto at = [base](ElfW(Addr) a) { return a < base ? a + base : a; };
  const auto* syms = reinterpret_cast<const ElfW(Sym)*>(at(symtab));
  const char* names = reinterpret_cast<const char*>(at(strtab));
  // A call goes through a jump slot, a taken address through a data slot.
  const struct {
    ElfW(Addr) table;
    ElfW(Xword) size;
    unsigned type;
  } tables[] = {{jmprel, jmprel_size, kJumpSlot}, {relatab, rela_size, kGlobDat}};
  for (const auto& t : tables) {
    if (!t.table) continue;
    const auto* rela = reinterpret_cast<const ElfW(Rela)*>(at(t.table));
    for (std::size_t i = 0; i < t.size / sizeof(ElfW(Rela)); ++i) {
      if (ELF64_R_TYPE(rela[i].r_info) != t.type) continue;
      if (std::strcmp(names + syms[ELF64_R_SYM(rela[i].r_info)].st_name, r.symbol) != 0) continue;
      auto** slot = reinterpret_cast<void**>(base + rela[i].r_offset);
      const auto page_size = uintptr_t(sysconf(_SC_PAGESIZE));
      void* page = reinterpret_cast<void*>(reinterpret_cast<uintptr_t>(slot) & ~(page_size - 1));
      // Bound at load and made read-only since: opened for this one write.
      const bool sealed = uintptr_t(slot) >= relro_begin && uintptr_t(slot) < relro_end;
      if (sealed && mprotect(page, page_size, PROT_READ | PROT_WRITE) != 0) return 1;
      *slot = r.replacement;
      if (sealed) mprotect(page, page_size, PROT_READ);
    }
  }
  return 1;
#else
  (void)info;
  (void)data;
  return 1;
#endif
}

// PortAudio's way of opening an ALSA device (its import of snd_pcm_open):
// during a first look at the devices only the default device and the sound
// cards open.
int open_pcm(snd_pcm_t** pcm, const char* name, snd_pcm_stream_t stream, int mode);

// ALSA and JACK print about a hundred lines to standard error while PortAudio
// probes them on a machine without a sound server, and PortAudio itself
// prints a line for each of its steps that fails (three when a device goes
// away mid-stream); none of it is ours to show. PortAudio's lines go through
// its own vfprintf, which it offers no way to replace: its import is pointed
// at a function that drops them. Its import of snd_pcm_open is pointed at
// open_pcm, which PortAudio reads when it is opened.
void prepare_backends() {
  static std::once_flag once;
  std::call_once(once, [] {
    snd_lib_error_set_handler(alsa_quiet);
    // libjack comes in with PortAudio; we do not link it ourselves.
    using SetFn = void (*)(void (*)(const char*));
    for (const char* name : {"jack_set_error_function", "jack_set_info_function"})
      if (auto fn = reinterpret_cast<SetFn>(dlsym(RTLD_DEFAULT, name))) fn(jack_quiet);
    Redirect quiet{"libportaudio.so", "vfprintf", reinterpret_cast<void*>(&drop_text)};
    dl_iterate_phdr(redirect_import, &quiet);
    Redirect opener{"libportaudio.so", "snd_pcm_open", reinterpret_cast<void*>(&open_pcm)};
    dl_iterate_phdr(redirect_import, &opener);
  });
}

// The devices a first look opens: the ALSA default device and the sound
// cards, which PortAudio names "hw:<card>,<device>" ("plughw:..." with
// PA_ALSA_PLUGHW set).
bool default_or_card(std::string_view name) {
  return name == "default" || name.starts_with("hw:") || name.starts_with("plughw:");
}

// How much of the machine's devices an opening of the audio library looks at.
enum class Probe {
  DefaultAndCards,
  All,
};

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

// What PortAudio's callback thread works on; it lives until the stream has
// been closed, after its owner let go of it.
struct Capture {
  PaStream* stream = nullptr;
  SampleFormat format = SampleFormat::F32;
  uint16_t channels = 1;
  int64_t asked_at = 0;
  std::vector<uint16_t> unsigned_scratch;
  bool first_seen = false;  // callback thread only
  // Its device went away, or it could not start: the session's view of the
  // devices is out of date once it is closed.
  std::atomic<bool> lost{false};
  // Held while a callback runs. Once `detached` is set under it, no callback
  // runs again and the callbacks are gone.
  std::mutex callback_mutex;
  bool detached = false;
  DataCallback on_data;
  ErrorCallback on_error;

  static int on_buffer(const void* input, void*, unsigned long frames, const PaStreamCallbackTimeInfo*,
                       PaStreamCallbackFlags, void* user) {
    auto* self = static_cast<Capture*>(user);
    if (!input) return paContinue;
    std::lock_guard lock(self->callback_mutex);
    if (self->detached) return paContinue;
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

  // The stream became inactive. Unless we let go of it, its device went away.
  static void on_finished(void* user) {
    auto* self = static_cast<Capture*>(user);
    std::lock_guard lock(self->callback_mutex);
    if (self->detached) return;
    self->lost.store(true);
    try {
      self->on_error({StreamError::Kind::DeviceNotAvailable, kDeviceLost});
    } catch (...) {
    }
  }
};

// The process's PortAudio session and the thread that opens it and closes
// released streams. Every Pa_* call runs with `pa` held.
class Session {
 public:
  static Session& get() {
    static Session session;
    return session;
  }

  std::mutex pa;
  bool open = false;  // Pa_Initialize succeeded, and no Pa_Terminate since
  uint64_t generation = 0;  // counts the openings; a device belongs to one
  std::set<Capture*> live;  // streams opened and not yet closed

  // any thread, returns at once
  void warm_up() {
    {
      std::lock_guard lock(queue_mutex_);
      warm_ = true;
    }
    wake_.notify_one();
  }

  // any thread, returns at once: the stream is closed on the session's thread.
  void close_later(std::unique_ptr<Capture> capture) {
    {
      std::lock_guard lock(queue_mutex_);
      released_.push_back(std::move(capture));
    }
    wake_.notify_one();
  }

  // With `pa` held: closes the released streams, then makes sure the session
  // is open, opening it again when one of them had lost its device. True
  // when it was opened here.
  bool settle() {
    for (;;) {
      std::unique_ptr<Capture> capture;
      {
        std::lock_guard lock(queue_mutex_);
        if (released_.empty()) break;
        capture = std::move(released_.front());
        released_.pop_front();
      }
      close(*capture);
    }
    if (!live.empty() || (open && !stale_)) return false;
    reopen();
    return true;
  }

  // With `pa` held and no stream open: a fresh view of the devices.
  void reopen(Probe probe = Probe::DefaultAndCards) {
    if (open) Pa_Terminate();
    prepare_backends();
    probing_default_and_cards = probe == Probe::DefaultAndCards;
    open = Pa_Initialize() == paNoError;
    probing_default_and_cards = false;
    stale_ = false;
    ++generation;
  }

  // Under `pa`: the opening under way looks at the default device and the
  // sound cards only.
  bool probing_default_and_cards = false;

  // With `pa` held.
  void close(Capture& capture) {
    const int64_t begun = monotonic_ns();
    // Abort returns once the callback has finished; pending input is not wanted.
    Pa_AbortStream(capture.stream);
    Pa_CloseStream(capture.stream);
    live.erase(&capture);
    if (capture.lost.load()) stale_ = true;
    if (tracing())
      qv::eprintln("audio input: a released stream closed in {:.2f} ms", double(monotonic_ns() - begun) / 1e6);
  }

 private:
  Session() : worker_([this] { run(); }) {}

  // At a normal exit: the thread ends, what is left is closed, the session
  // ends. A stream still recording is cut off quietly: its device did not go.
  ~Session() {
    {
      std::lock_guard lock(queue_mutex_);
      quit_ = true;
    }
    wake_.notify_one();
    worker_.join();
    std::lock_guard lock(pa);
    for (auto& capture : released_) close(*capture);
    released_.clear();
    for (Capture* capture : live) {
      std::lock_guard detach(capture->callback_mutex);
      capture->detached = true;
    }
    if (open) Pa_Terminate();
    open = false;
  }

  void run() {
    pthread_setname_np(pthread_self(), "audio-input");
    std::unique_lock lock(queue_mutex_);
    for (;;) {
      wake_.wait(lock, [&] { return quit_ || warm_ || !released_.empty(); });
      if (quit_) return;
      warm_ = false;
      lock.unlock();
      {
        std::lock_guard held(pa);
        settle();
      }
      lock.lock();
    }
  }

  bool stale_ = false;  // under `pa`: a closed stream had lost its device
  std::mutex queue_mutex_;
  std::condition_variable wake_;
  std::deque<std::unique_ptr<Capture>> released_;
  bool warm_ = false;
  bool quit_ = false;
  std::thread worker_;  // last: it starts once the rest exists
};

// PortAudio calls this with `pa` held, as it runs only inside our Pa_* calls.
int open_pcm(snd_pcm_t** pcm, const char* name, snd_pcm_stream_t stream, int mode) {
  if (Session::get().probing_default_and_cards && !(name && default_or_card(name))) return -ENOENT;
  return snd_pcm_open(pcm, name, stream, mode);
}

struct DeviceInfo {
  PaDeviceIndex index = paNoDevice;
  std::string name;
  double default_rate = 0;
  int max_input_channels = 0;
  PaTime latency = 0;
};

// With `pa` held, on an open session.
std::optional<DeviceInfo> current_default() {
  const PaDeviceIndex index = Pa_GetDefaultInputDevice();
  if (index == paNoDevice) return std::nullopt;
  const PaDeviceInfo* info = Pa_GetDeviceInfo(index);
  if (!info) return std::nullopt;
  return DeviceInfo{index, info->name ? info->name : "", info->defaultSampleRate, info->maxInputChannels,
                    info->defaultHighInputLatency};
}

// What a stream is opened with.
struct Shape {
  uint16_t channels = 0;
  uint32_t sample_rate = 0;
  PaSampleFormat format = paFloat32;
  bool operator==(const Shape&) const = default;
};

bool usable_rate(double rate) { return rate >= 1.0 && rate <= 4.0e9; }  // false for NaN too

// The device's default input configuration, or nothing when it has none.
std::optional<SupportedStreamConfig> default_config(const DeviceInfo& d) {
  if (d.max_input_channels < 1 || !usable_rate(d.default_rate)) return std::nullopt;
  // The ALSA "default" device (PulseAudio, PipeWire) advertises 32 channels of
  // which only a few carry the source; at most two are a microphone's own.
  return SupportedStreamConfig{uint16_t(std::min(d.max_input_channels, 2)), uint32_t(std::lround(d.default_rate)),
                               SampleFormat::F32};
}

// With `pa` held, on an open session: a paused stream on `d`, or PortAudio's error.
std::expected<std::unique_ptr<Capture>, PaError> open_capture(Session& session, const DeviceInfo& d, const Shape& shape) {
  auto capture = std::make_unique<Capture>();
  PaStreamParameters params{};
  params.device = d.index;
  params.channelCount = shape.channels;
  params.sampleFormat = shape.format;
  params.suggestedLatency = d.latency;
  const PaError err = Pa_OpenStream(&capture->stream, &params, nullptr, double(shape.sample_rate),
                                    paFramesPerBufferUnspecified, paNoFlag, &Capture::on_buffer, capture.get());
  if (err != paNoError) return std::unexpected(err);
  Pa_SetStreamFinishedCallback(capture->stream, &Capture::on_finished);
  session.live.insert(capture.get());
  return capture;
}

}  // namespace

// The default device, and a stream already opened on it in its default
// configuration: opening is what shows whether the device is still there
// (the ALSA default device stays listed after its sound server has gone).
struct Device::Impl {
  DeviceInfo info;
  uint64_t generation = 0;
  int64_t asked_at = 0;  // when it was asked for (CLOCK_MONOTONIC, ns)
  std::mutex mutex;      // the stream below, taken by the first build on it
  std::unique_ptr<Capture> opened;
  Shape opened_shape;
  ~Impl() {
    if (opened) Session::get().close_later(std::move(opened));
  }
};

const std::string& Device::name() const { return impl_->info.name; }

struct Stream::Impl {
  std::unique_ptr<Capture> capture;

  // Detached here, on the dropping thread; closed on the session's.
  ~Impl() {
    if (!capture) return;
    DataCallback on_data;
    ErrorCallback on_error;
    {
      std::lock_guard lock(capture->callback_mutex);
      capture->detached = true;
      on_data = std::move(capture->on_data);
      on_error = std::move(capture->on_error);
    }
    Session::get().close_later(std::move(capture));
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
  if (!impl_) return qv::fail("The stream has been dropped");
  auto& session = Session::get();
  std::lock_guard lock(session.pa);
  PaError err = Pa_StartStream(impl_->capture->stream);
  if (err != paNoError) {
    impl_->capture->lost.store(true);
    return qv::fail(fmt::format("Failed to start the input stream: {}", Pa_GetErrorText(err)));
  }
  return {};
}

void warm_up() { Session::get().warm_up(); }

void finish_pending() {
  auto& session = Session::get();
  std::lock_guard lock(session.pa);
  session.settle();
}

std::optional<Device> default_input_device() {
  const int64_t asked_at = monotonic_ns();
  auto& session = Session::get();
  std::lock_guard lock(session.pa);
  const bool fresh = session.settle();
  auto impl = std::make_shared<Device::Impl>();
  impl->asked_at = asked_at;
  // The default device, opened in its default configuration when it has one.
  auto look = [&]() -> bool {
    impl->info = {};
    if (!session.open) return false;
    auto info = current_default();
    if (!info) return false;
    impl->info = std::move(*info);
    impl->generation = session.generation;
    auto config = default_config(impl->info);
    if (!config) return true;
    impl->opened_shape = Shape{config->channels, config->sample_rate, paFloat32};
    auto opened = open_capture(session, impl->info, impl->opened_shape);
    if (!opened) return false;
    impl->opened = std::move(*opened);
    return true;
  };
  bool found = look();
  if (!found && session.live.empty()) {
    // None, or one that does not open, on a session opened earlier: the
    // devices may have changed since.
    if (!fresh) {
      session.reopen();
      found = look();
    }
    // Still none: the default may be one of the devices a first look leaves out.
    if (!found) {
      session.reopen(Probe::All);
      found = look();
    }
  }
  if (!found && impl->info.index == paNoDevice) return std::nullopt;
  // A device that is listed but does not open is left to the stream's build to report.
  return Device(std::move(impl));
}

qv::Result<SupportedStreamConfig> default_input_config(const Device& device) {
  const auto& d = device.impl()->info;
  if (d.max_input_channels < 1) return qv::fail(fmt::format("The device \"{}\" has no input channels", d.name));
  if (!usable_rate(d.default_rate))
    return qv::fail(fmt::format("The device \"{}\" reports no usable sample rate", d.name));
  return *default_config(d);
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
  const Shape shape{config.channels, config.sample_rate, pa_format};

  auto& d = *device.impl();
  std::unique_ptr<Capture> capture;
  {
    std::lock_guard lock(d.mutex);
    capture = std::move(d.opened);
  }
  if (!capture || d.opened_shape != shape) {
    auto& session = Session::get();
    std::lock_guard lock(session.pa);
    if (capture) session.close(*capture);  // opened for another shape
    capture.reset();
    session.settle();
    // A device of an earlier opening is looked up again as the default it was.
    std::optional<DeviceInfo> target;
    if (session.open) target = d.generation == session.generation ? std::optional(d.info) : current_default();
    auto opened = target ? open_capture(session, *target, shape) : std::unexpected(PaError(paInvalidDevice));
    if (!opened) return qv::fail(fmt::format("Failed to build the input stream: {}", Pa_GetErrorText(opened.error())));
    capture = std::move(*opened);
  }
  // No callback runs before the stream is started.
  capture->format = format;
  capture->channels = config.channels;
  capture->asked_at = d.asked_at;
  capture->on_data = std::move(on_data);
  capture->on_error = std::move(on_error);
  auto impl = std::make_unique<Stream::Impl>();
  impl->capture = std::move(capture);
  return Stream(std::move(impl));
}

}  // namespace platform::audio_input
