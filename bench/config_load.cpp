// load_settings on a real file: the monitor-follow and grammar-monitor
// threads call it on every pass (several times a second), so one load must
// stay in the tens of microseconds.

#include "src/config.hpp"

#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <filesystem>
#include <string>

namespace {

// Points HOME at a fresh directory under /tmp for the benchmark's life and clears XDG_DATA_HOME,
// so paths built from these variables lead into it; the destructor deletes the directory and all
// it holds.
struct TempHome {
  std::string path;
  TempHome() {
    char tmpl[] = "/tmp/qv-bench-config-XXXXXX";
    path = ::mkdtemp(tmpl);
    ::setenv("HOME", path.c_str(), 1);
    ::unsetenv("XDG_DATA_HOME");
  }
  ~TempHome() { std::filesystem::remove_all(path); }
};

// One filled-in settings value, serving as the saved file in the load benchmark and as the
// rendered text in the parse benchmark.
config::Settings typical() {
  config::Settings s;
  s.recording_mode = config::RecordingMode::PushToTalk;
  s.language = "de";
  s.float_position = 0.37;
  s.app_mode = "ai_paste";
  s.openclaw_url = "https://openclaw.example.test:8443/";
  s.openclaw_token = "oc_4f1c2e9a7b3d4e5f60718293a4b5c6d7e8f90123456789ab";
  s.openclaw_agent_id = "agent-main";
  return s;
}

void BM_LoadSettings(benchmark::State& state) {
  TempHome home;
  if (!config::save_settings(typical())) {
    state.SkipWithError("could not save the settings file");
    return;
  }
  for (auto _ : state) {
    config::Settings s = config::load_settings();
    benchmark::DoNotOptimize(s);
  }
}
BENCHMARK(BM_LoadSettings);

// Times load_settings when the fresh HOME holds no settings file.
void BM_LoadSettingsNoFile(benchmark::State& state) {
  TempHome home;
  for (auto _ : state) {
    config::Settings s = config::load_settings();
    benchmark::DoNotOptimize(s);
  }
}
BENCHMARK(BM_LoadSettingsNoFile);

void BM_ParseSettings(benchmark::State& state) {
  // Rendering happens once, before the loop, so only parse_settings on the text is timed.
  const std::string text = *config::render_settings_file(typical());
  for (auto _ : state) {
    auto s = config::parse_settings(text);
    benchmark::DoNotOptimize(s);
  }
  // The whole text counts once per iteration, giving bytes parsed per second.
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_ParseSettings);

}  // namespace

BENCHMARK_MAIN();
