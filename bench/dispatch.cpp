// The page bridge's hot paths: an asynchronous command's round trip through
// the dispatcher, and one event reaching three listening pages.

#include "src/app_assembly.hpp"
#include "src/auth.hpp"
#include "src/config.hpp"
#include "tests/support/fixtures.hpp"
#include "tests/support/silent_service.hpp"
#include "tests/support/test_app.hpp"

#include <benchmark/benchmark.h>

#include <condition_variable>

using fw::Json;

namespace {

fw::Context all_granted() {
  fw::Context c = qv::testing::minimal_context();
  fw::WindowConfig main = c.windows[0];
  main.label = "main";
  c.windows.push_back(main);
  fw::GrantEntry g{true, {"main", "island", "float"}, {}};
  for (const char* cmd : {"plugin:event|listen", "plugin:event|emit"}) c.permissions[cmd] = {g};
  return c;
}

// Counts deliveries to pages and wakes the benchmark loop.
struct Counter {
  std::mutex mu;
  std::condition_variable cv;
  long seen = 0;
  void hit() {
    {
      std::lock_guard l(mu);
      ++seen;
    }
    cv.notify_all();
  }
  void wait_for(long n) {
    std::unique_lock l(mu);
    cv.wait(l, [&] { return seen >= n; });
  }
};

void BM_AsyncCommandRoundTrip(benchmark::State& state) {
  auto table = std::make_shared<fw::CommandTable>();
  table->async("echo", {"text"}, [](std::string text) -> fw::CommandResult { return Json(text); });
  qv::testing::TestApp app(
      [table](fw::Builder& b) {
        b.invoke_handler([table](fw::AppHandle& a, const fw::InvokeRequest& r, const fw::Resolver& res) {
          return table->dispatch(a, r, res);
        });
      },
      all_granted());
  Counter counter;
  app.on_main([&] { app.host().set_page_receiver("float", [&](const std::string&) { counter.hit(); }); });
  const std::string call = Json{{"id", 1}, {"cmd", "echo"}, {"args", {{"text", "hello"}}}}.dump();
  long sent = 0;
  for (auto _ : state) {
    app.host().page_post("float", call);
    counter.wait_for(++sent);
  }
}
BENCHMARK(BM_AsyncCommandRoundTrip)->UseRealTime();

void BM_EventToThreePages(benchmark::State& state) {
  qv::testing::TestApp app({}, all_granted());
  Counter counter;
  for (const char* page : {"main", "float", "island"})
    (void)app.page_invoke(page, "plugin:event|listen", {{"event", "audio-level"}, {"handler", 1}});
  app.on_main([&] {
    for (const char* page : {"main", "float", "island"})
      app.host().set_page_receiver(page, [&](const std::string&) { counter.hit(); });
  });
  long expected = 0;
  for (auto _ : state) {
    (void)app.handle().emit("audio-level", 0.5);
    expected += 3;
    counter.wait_for(expected);
  }
}
BENCHMARK(BM_EventToThreePages)->UseRealTime();

// The level meter's command on the assembled application, with 0 or 100
// uploads stalled at a service that never answers: its round trip must not
// depend on them.
void BM_LevelCommandWithStalledUploads(benchmark::State& state) {
  const int stalled = int(state.range(0));
  qv::testing::PrivateHome home("qv-bench-level");
  qv::testing::SilentService service;
  config::Settings settings;
  settings.api_url = service.url();
  if (!config::save_settings(settings) || !auth::save_token("header.payload.sig")) {
    state.SkipWithError("no settings or token");
    return;
  }
  {
    qv::testing::TestApp app([](fw::Builder& b) { (void)lib::assemble(b); });
    Counter counter;
    app.on_main([&] {
      app.host().set_page_receiver("float", [&](const std::string& text) {
        if (text.find("\"id\":1,") != std::string::npos || text.find("\"id\":1}") != std::string::npos) counter.hit();
      });
    });
    const std::string upload = Json{{"id", 2}, {"cmd", "transcribe_cmd"}, {"args", {{"audio", {79, 103, 103, 83}}}}}.dump();
    for (int i = 0; i < stalled; ++i) app.host().page_post("float", upload);
    if (!service.wait_for_connections(std::size_t(stalled))) {
      state.SkipWithError("the uploads did not reach the service");
      return;
    }
    const std::string call = Json{{"id", 1}, {"cmd", "get_audio_level_cmd"}, {"args", Json::object()}}.dump();
    long sent = 0;
    for (auto _ : state) {
      app.host().page_post("float", call);
      counter.wait_for(++sent);
    }
    service.close();  // the uploads end before the application does
  }
}
BENCHMARK(BM_LevelCommandWithStalledUploads)->Arg(0)->Arg(100)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
