// Stop to paste posted on the trigger path, for a 5-second recording, with a
// loopback product service that answers at once: the stop (the last frame,
// the Ogg stream), the upload and its answer, the clipboard write, the
// main-thread hand-over and the keystrokes. The paste's own 100 ms wait is
// taken off, so the figure is what the application adds to it.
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
#include "tests/support/test_app.hpp"

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <stdexcept>

namespace mic = platform::audio_input::fake;
namespace board = platform::pasteboard::fake;
namespace keys = platform::cg_event::fake;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

constexpr uint32_t kRate = 48000;
constexpr uint16_t kChannels = 2;

// Five seconds of a voiced tone in 10 ms buffers of the fake microphone.
std::vector<mic::Buffer> five_seconds() {
  const std::size_t step = kRate / 100 * kChannels;
  std::vector<mic::Buffer> out;
  std::size_t frame = 0;
  for (int b = 0; b < 500; ++b) {
    std::vector<float> buf(step);
    for (std::size_t i = 0; i < step; i += kChannels, ++frame) {
      const double t = static_cast<double>(frame) / kRate;
      const float v = static_cast<float>(0.3 * std::sin(2 * M_PI * 190 * t) * (0.6 + 0.4 * std::sin(2 * M_PI * 4 * t)));
      buf[i] = buf[i + 1] = v;
    }
    out.emplace_back(std::move(buf));
  }
  return out;
}

void BM_StopToPastePosted(benchmark::State& state) {
  char tmpl[] = "/tmp/qv-bench-dictation-XXXXXX";
  if (!::mkdtemp(tmpl)) throw std::runtime_error("mkdtemp");
  const fs::path dir = tmpl;
  ::setenv("HOME", dir.c_str(), 1);
  ::unsetenv("XDG_DATA_HOME");

  qv::testing::ProductService service;
  service.answer_transcript("A transcript of five seconds of speech.");
  service.decode_uploads(false);
  config::Settings settings;
  settings.api_url = service.url();
  if (!config::save_settings(settings)) throw std::runtime_error("settings");
  if (!auth::save_token("bench-token")) throw std::runtime_error("token");
  mic::reset();
  mic::set_device(mic::DeviceScript{});
  const auto audio = five_seconds();

  qv::testing::TestApp app([](fw::Builder& b) { b.manage(audio::AudioState{}); });
  const fw::AppHandle h = app.handle();

  for (auto _ : state) {
    board::reset();
    keys::reset();
    app.on_main([h] {
      hotkey::IS_RECORDING.store(true);
      hotkey::start(h);
    });
    if (!mic::deliver(audio)) throw std::runtime_error("no recording");

    const auto stop = Clock::now();
    app.on_main([h] {
      hotkey::IS_RECORDING.store(false);
      hotkey::stop_and_transcribe(h);
    });
    if (!keys::wait_for_posted(2)) throw std::runtime_error("no paste");
    const auto posted = keys::posted()[0].time;
    const auto beyond = posted - stop - clipboard::kPasteDelay;
    state.SetIterationTime(std::chrono::duration<double>(beyond).count());
    app.on_main([] {});
  }
  state.counters["uploads"] = static_cast<double>(service.uploads().size());

  auth::delete_token();
  mic::reset();
  std::error_code ec;
  fs::remove_all(dir, ec);
}

}  // namespace

BENCHMARK(BM_StopToPastePosted)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(40);

BENCHMARK_MAIN();
