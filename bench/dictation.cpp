// Stop to paste posted on the trigger path, with a loopback product service
// that answers at once: the stop (the last frame, the Ogg stream), the
// upload and its answer, the clipboard write, the main-thread hand-over and
// the keystrokes. The paste's own 100 ms wait is taken off, so the figure is
// what the application adds to it.
//
// - BM_StopToPastePosted: a 5-second recording fed through the fake
//   microphone.
// - BM_StopToPasteHour: a 60-minute recording (about 11 MB of stream), its
//   packets put into the running session directly (encoding an hour of
//   audio would take a minute per round). Counters: stop_call, the stop on
//   the trigger's thread; received, stop until the service has read the
//   whole upload.
// - BM_UploadHourAnchor: the same form with the same stream sent by a bare
//   libcurl call to the same service (stop and hand-over left out): the
//   floor of `received` on this machine.
//
// The two hour-long figures use a service of their own that reads the
// upload into a buffer it keeps and answers at once: the loopback product
// service of the tests stores every upload, and its first-touched pages
// (about 30 us each here) would cost more than the whole client.
//
//   ninja -C build bench_dictation && build/bench_dictation

#include "platform/fake/audio_input_fake.hpp"
#include "platform/fake/cg_event_fake.hpp"
#include "platform/fake/pasteboard_fake.hpp"
#include "src/audio.hpp"
#include "src/auth.hpp"
#include "src/clipboard.hpp"
#include "src/config.hpp"
#include "src/hotkey.hpp"
#include "tests/support/product_service.hpp"
#include "tests/support/loopback.hpp"
#include "tests/support/test_app.hpp"

#include <benchmark/benchmark.h>
#include <curl/curl.h>
#include <fmt/format.h>
#include <opus/opus.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <stdexcept>
#include <thread>

namespace mic = platform::audio_input::fake;
namespace board = platform::pasteboard::fake;
namespace keys = platform::cg_event::fake;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

constexpr uint32_t kRate = 48000;
constexpr uint16_t kChannels = 2;

float voiced(std::size_t frame, uint32_t rate) {
  const double t = static_cast<double>(frame) / rate;
  return static_cast<float>(0.3 * std::sin(2 * M_PI * 190 * t) * (0.6 + 0.4 * std::sin(2 * M_PI * 4 * t)));
}

// Five seconds of a voiced tone in 10 ms buffers of the fake microphone.
std::vector<mic::Buffer> five_seconds() {
  const std::size_t step = kRate / 100 * kChannels;
  std::vector<mic::Buffer> out;
  std::size_t frame = 0;
  for (int b = 0; b < 500; ++b) {
    std::vector<float> buf(step);
    for (std::size_t i = 0; i < step; i += kChannels, ++frame) buf[i] = buf[i + 1] = voiced(frame, kRate);
    out.emplace_back(std::move(buf));
  }
  return out;
}

// One second of the tone encoded as the session encodes it: 50 packets,
// repeated to fill a long recording.
std::vector<std::vector<uint8_t>> one_second_of_packets() {
  int err = 0;
  OpusEncoder* enc = opus_encoder_create(16000, 1, audio::kOpusApplication, &err);
  if (err != OPUS_OK) throw std::runtime_error("encoder");
  opus_encoder_ctl(enc, OPUS_SET_BITRATE(audio::kBitrate));
  std::vector<std::vector<uint8_t>> out;
  std::array<unsigned char, audio::kMaxPacketBytes> packet{};
  std::vector<float> frame(audio::kFrameSamples);
  for (std::size_t f = 0; f < 50; ++f) {
    for (std::size_t i = 0; i < frame.size(); ++i) frame[i] = voiced(f * frame.size() + i, 16000);
    auto n = audio::encode_frame_into(enc, frame, packet);
    if (!n) throw std::runtime_error("encode");
    out.emplace_back(packet.begin(), packet.begin() + static_cast<std::ptrdiff_t>(*n));
  }
  opus_encoder_destroy(enc);
  return out;
}

// A signed-in user on a temporary home, the settings pointing at `api_url`.
class Home {
 public:
  explicit Home(const std::string& api_url) {
    char tmpl[] = "/tmp/qv-bench-dictation-XXXXXX";
    if (!::mkdtemp(tmpl)) throw std::runtime_error("mkdtemp");
    dir_ = tmpl;
    ::setenv("HOME", dir_.c_str(), 1);
    ::unsetenv("XDG_DATA_HOME");
    config::Settings settings;
    settings.api_url = api_url;
    if (!config::save_settings(settings)) throw std::runtime_error("settings");
    if (!auth::save_token("bench-token")) throw std::runtime_error("token");
  }
  ~Home() {
    auth::delete_token();
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }

 private:
  fs::path dir_;
};

// A service on 127.0.0.1 that reads each request whole (head, then the body
// by its Content-Length) into memory it reuses, notes when the body is in,
// and answers a transcript.
class QuickService {
 public:
  QuickService() {
    const auto listener = qv::testing::listen_on_loopback(8);
    if (listener.fd < 0) throw std::runtime_error("listen");
    listen_ = listener.fd;
    port_ = listener.port;
    buffer_.resize(64u << 20);  // touched once here, reused by every request
    std::memset(buffer_.data(), 0, buffer_.size());
    thread_ = std::thread([this] { serve(); });
  }
  ~QuickService() {
    ::shutdown(listen_, SHUT_RDWR);
    ::close(listen_);
    thread_.join();
  }
  std::string url() const { return fmt::format("http://127.0.0.1:{}", port_); }
  Clock::time_point received() const { return Clock::time_point(Clock::duration(received_.load())); }
  std::size_t body_bytes() const { return body_.load(); }

 private:
  void serve() {
    for (;;) {
      const int fd = ::accept4(listen_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) return;
      std::size_t have = 0, head_end = std::string_view::npos, total = 0;
      while (total == 0 || have < total) {
        const ssize_t n = ::recv(fd, buffer_.data() + have, buffer_.size() - have, 0);
        if (n <= 0) break;
        have += static_cast<std::size_t>(n);
        if (head_end == std::string_view::npos) {
          const std::string_view seen(buffer_.data(), have);
          head_end = seen.find("\r\n\r\n");
          if (head_end == std::string_view::npos) continue;
          const std::string_view name = "\r\nContent-Length: ";
          const auto at = seen.find(name);
          const std::size_t length = at < head_end ? std::strtoull(buffer_.data() + at + name.size(), nullptr, 10) : 0;
          total = head_end + 4 + length;
          body_ = length;
        }
      }
      received_ = Clock::now().time_since_epoch().count();
      const std::string body = qv::testing::ProductService::success_body("An hour of speech.");
      const std::string answer = fmt::format(
          "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: {}\r\nConnection: close\r\n\r\n{}",
          body.size(), body);
      (void)!::send(fd, answer.data(), answer.size(), MSG_NOSIGNAL);
      ::close(fd);
    }
  }

  int listen_ = -1;
  int port_ = 0;
  std::vector<char> buffer_;
  std::atomic<Clock::rep> received_{0};
  std::atomic<std::size_t> body_{0};
  std::thread thread_;
};

// A trigger's press and its second press, as the triggers make them on the
// main thread; the second answers when the stop has returned.
void start(qv::testing::TestApp& app) {
  app.on_main([h = app.handle()] {
    hotkey::IS_RECORDING.store(true);
    hotkey::start(h);
  });
}
Clock::time_point stop_and_transcribe(qv::testing::TestApp& app) {
  return app.on_main([h = app.handle()] {
    hotkey::IS_RECORDING.store(false);
    hotkey::stop_and_transcribe(h);
    return Clock::now();
  });
}

double ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

// Per-round figures in ms, reported as median, min and max counters: the
// machine is shared, and a mean hides which rounds were disturbed.
class Spread {
 public:
  explicit Spread(std::string name) : name_(std::move(name)) {}
  void add(double v) { values_.push_back(v); }
  void report(benchmark::State& state) {
    if (values_.empty()) return;
    std::sort(values_.begin(), values_.end());
    state.counters[name_ + "_med"] = values_[values_.size() / 2];
    state.counters[name_ + "_min"] = values_.front();
    state.counters[name_ + "_max"] = values_.back();
  }

 private:
  std::string name_;
  std::vector<double> values_;
};

void BM_StopToPastePosted(benchmark::State& state) {
  qv::testing::ProductService service;
  service.answer_transcript("A transcript of five seconds of speech.");
  service.decode_uploads(false);
  Home home(service.url());
  mic::reset();
  mic::set_device(mic::DeviceScript{});
  const auto audio = five_seconds();

  qv::testing::TestApp app([](fw::Builder& b) { b.manage(audio::AudioState{}); });
  Spread beyond_ms("beyond");

  for (auto _ : state) {
    board::reset();
    keys::reset();
    start(app);
    if (!mic::deliver(audio)) throw std::runtime_error("no recording");

    const auto stop = Clock::now();
    stop_and_transcribe(app);
    if (!keys::wait_for_posted(2)) throw std::runtime_error("no paste");
    const auto posted = keys::posted()[0].time;
    const auto beyond = posted - stop - clipboard::kPasteDelay;
    state.SetIterationTime(std::chrono::duration<double>(beyond).count());
    beyond_ms.add(ms(beyond));
    app.on_main([] {});
  }
  beyond_ms.report(state);
  state.counters["uploads"] = static_cast<double>(service.uploads().size());
  mic::reset();
}

constexpr std::size_t kHourPackets = 60 * 60 * 50;

void BM_StopToPasteHour(benchmark::State& state) {
  QuickService service;
  Home home(service.url());
  mic::reset();
  mic::set_device(mic::DeviceScript{"Fake Microphone", 16000, 1});
  const auto second = one_second_of_packets();

  qv::testing::TestApp app([](fw::Builder& b) { b.manage(audio::AudioState{}); });
  fw::AppHandle h = app.handle();
  Spread beyond_ms("beyond"), stop_call_ms("stop_call"), received_ms("received");

  for (auto _ : state) {
    board::reset();
    keys::reset();
    start(app);
    {
      // An hour of packets, paged as they come, as a real recording's are.
      auto& st = h.state<audio::AudioState>();
      auto lock = st.session->lock();
      if (!*lock) throw std::runtime_error("no recording");
      for (std::size_t i = 0; i < kHourPackets; ++i) (*lock)->packets.push_back(second[i % second.size()]);
      (*lock)->total_samples = kHourPackets * audio::kFrameSamples;
    }

    const auto stop = Clock::now();
    const auto stopped = stop_and_transcribe(app);
    if (!keys::wait_for_posted(2, std::chrono::seconds(60))) throw std::runtime_error("no paste");
    const auto posted = keys::posted()[0].time;
    const auto beyond = posted - stop - clipboard::kPasteDelay;
    state.SetIterationTime(std::chrono::duration<double>(beyond).count());
    beyond_ms.add(ms(beyond));
    stop_call_ms.add(ms(stopped - stop));
    received_ms.add(ms(service.received() - stop));
    app.on_main([] {});
  }
  beyond_ms.report(state);
  stop_call_ms.report(state);
  received_ms.report(state);
  state.counters["body_MB"] = static_cast<double>(service.body_bytes()) / 1e6;
  mic::reset();
}

struct Cursor {
  const std::vector<uint8_t>* bytes;
  std::size_t at = 0;
};

size_t read_cursor(char* buffer, size_t size, size_t count, void* arg) {
  auto* c = static_cast<Cursor*>(arg);
  const size_t n = std::min(size * count, c->bytes->size() - c->at);
  std::memcpy(buffer, c->bytes->data() + c->at, n);
  c->at += n;
  return n;
}

size_t discard(char*, size_t size, size_t count, void*) { return size * count; }

void BM_UploadHourAnchor(benchmark::State& state) {
  QuickService service;
  // The stream of an hour of the same packets, built the same way.
  const auto second = one_second_of_packets();
  audio::OggOpusBuilder builder(312 / 3);
  for (std::size_t i = 0; i < kHourPackets; ++i) builder.push_back(second[i % second.size()]);
  auto stream = std::move(builder).finish();
  if (!stream) throw std::runtime_error("stream");
  const std::string url = service.url() + "/api/transcribe";
  Spread received_ms("received");

  for (auto _ : state) {
    const auto start = Clock::now();
    CURL* c = curl_easy_init();
    curl_mime* form = curl_mime_init(c);
    Cursor cursor{&*stream};
    curl_mimepart* file = curl_mime_addpart(form);
    curl_mime_name(file, "file");
    curl_mime_data_cb(file, static_cast<curl_off_t>(stream->size()), read_cursor, nullptr, nullptr, &cursor);
    curl_mime_filename(file, "recording.ogg");
    curl_mime_type(file, "audio/ogg");
    curl_mimepart* language = curl_mime_addpart(form);
    curl_mime_name(language, "language");
    curl_mime_data(language, "en", CURL_ZERO_TERMINATED);
    curl_slist* headers = curl_slist_append(nullptr, "Expect:");
    curl_easy_setopt(c, CURLOPT_URL, url.c_str());
    curl_easy_setopt(c, CURLOPT_MIMEPOST, form);
    curl_easy_setopt(c, CURLOPT_UPLOAD_BUFFERSIZE, 1024L * 1024);  // as the application's client reads
    curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers);
    curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, discard);
    const CURLcode rc = curl_easy_perform(c);
    const auto done = Clock::now();
    curl_slist_free_all(headers);
    curl_mime_free(form);
    curl_easy_cleanup(c);
    if (rc != CURLE_OK) throw std::runtime_error("upload");
    state.SetIterationTime(std::chrono::duration<double>(done - start).count());
    received_ms.add(ms(service.received() - start));
  }
  received_ms.report(state);
  state.counters["body_MB"] = static_cast<double>(service.body_bytes()) / 1e6;
}

}  // namespace

BENCHMARK(BM_StopToPastePosted)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(40);
BENCHMARK(BM_StopToPasteHour)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(20);
BENCHMARK(BM_UploadHourAnchor)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(20);

BENCHMARK_MAIN();
