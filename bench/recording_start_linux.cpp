// Recording start on a real desktop: the real `quorvelin` executable on a
// private Xvfb desktop (tests/support/desktop_app) with QV_TRACE_AUDIO set.
// Each round presses the shortcut through XTest and measures from the M key's
// press to the first buffer the input stream delivers (the application's
// trace line, CLOCK_MONOTONIC on both sides); the stop press that ends the
// round gives the time the stop spent releasing the stream. The first round
// is the first recording after start-up and is shown on its own. The goal
// for the start is at most 30 ms.
//
// A player keeps the null sink "vmic" busy at a 10 ms latency: an idle null
// sink renders in 2 s blocks, and its monitor would hand the first buffer
// over only at the end of the current block, whoever asks. The first round
// begins once the block under way when the player came has ended.
//
// Usage: bench_recording_start_linux [rounds]   (10 by default; with
// QV_BENCH_SHOW_STDERR set the application's standard error follows)

#include "bench/xtest_shortcut.hpp"
#include "tests/support/desktop_app.hpp"

#include <signal.h>
#include <sys/wait.h>

#include <fmt/format.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;
using qv::bench::press_shortcut;

// The number after `key` in the first line at or after `from` that holds it.
std::optional<double> number_after(const std::string& text, std::size_t from, const std::string& key) {
  const auto at = text.find(key, from);
  if (at == std::string::npos) return std::nullopt;
  return std::strtod(text.c_str() + at + key.size(), nullptr);
}

std::string loadavg() {
  std::ifstream in("/proc/loadavg");
  std::string one, five, fifteen;
  in >> one >> five >> fifteen;
  return one + " " + five + " " + fifteen;
}

struct Figures {
  double median = 0, min = 0, max = 0;
};
Figures figures(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return {v[v.size() / 2], v.front(), v.back()};
}

}  // namespace

int main(int argc, char** argv) {
  const int rounds = argc > 1 ? std::max(2, std::atoi(argv[1])) : 10;
  setenv("QV_TRACE_AUDIO", "1", 1);
  config::Settings settings;
  settings.tts_enabled = false;
  settings.auto_paste = false;  // nothing is typed anywhere
  qv::testing::DesktopApp app({settings, std::string(qv::testing::kSignInToken)});
  if (!app.error().empty()) {
    std::fprintf(stderr, "no desktop: %s\n", app.error().c_str());
    return 1;
  }
  app.service().decode_uploads(false);
  app.service().answer_transcript("x");
  const std::string load_before = loadavg();
  if (!app.start() || !app.wait_tray_label("Start Recording")) {
    std::fprintf(stderr, "the application did not start:\n%s\n", app.stderr_text().c_str());
    return 1;
  }
  qv::testing::TempDir scratch("qv-bench-start");
  const pid_t player = qv::testing::spawn_child({"pacat", "--playback", "--device=vmic", "--latency-msec=10", "--raw",
                                                 "--format=s16le", "--rate=48000", "--channels=1", "/dev/zero"},
                                                {}, scratch.path() / "pacat.err");
  if (player <= 0 || !qv::testing::wait_for([] {
        return !qv::testing::run_tool("pactl", {"list", "short", "sink-inputs"}).out.empty();
      })) {
    std::fprintf(stderr, "the player did not start\n");
    return 1;
  }
  std::this_thread::sleep_for(2500ms);
  Display* dpy = XOpenDisplay(nullptr);
  if (!dpy) return 1;

  const std::string first_key = "audio input: first buffer at ";
  const std::string asked_key = " ns (monotonic), ";
  const std::string released_key = "audio input: stream released in ";
  const std::string closed_key = "audio input: a released stream closed in ";
  std::vector<double> start_ms, audio_ms, stop_ms, closed_ms;
  for (int round = 0; round < rounds; ++round) {
    const std::size_t from = app.stderr_text().size();
    const int64_t pressed = press_shortcut(dpy);
    std::optional<double> first;
    if (!qv::testing::wait_for([&] { return (first = number_after(app.stderr_text(), from, first_key)).has_value(); },
                               30s)) {
      std::fprintf(stderr, "round %d: no first buffer\n%s\n", round + 1, app.stderr_text().c_str());
      return 1;
    }
    const std::string text = app.stderr_text();
    const auto line = text.find(first_key, from);
    const double in_audio = number_after(text, line, asked_key).value_or(0);
    start_ms.push_back((*first - double(pressed)) / 1e6);
    audio_ms.push_back(in_audio);
    if (!app.wait_tray_label("Stop Recording")) return 1;
    std::this_thread::sleep_for(1200ms);  // a recording long enough to be uploaded

    const std::size_t stop_from = app.stderr_text().size();
    press_shortcut(dpy);
    std::optional<double> released;
    if (!qv::testing::wait_for(
            [&] { return (released = number_after(app.stderr_text(), stop_from, released_key)).has_value(); }, 30s)) {
      std::fprintf(stderr, "round %d: the stream was not released\n%s\n", round + 1, app.stderr_text().c_str());
      return 1;
    }
    stop_ms.push_back(*released);
    if (!app.wait_tray_label("Start Recording")) return 1;
    // Where the stream is closed off the stopping thread, how long that took.
    std::optional<double> closed;
    (void)qv::testing::wait_for([&] { return (closed = number_after(app.stderr_text(), stop_from, closed_key)).has_value(); },
                                2s);
    if (closed) closed_ms.push_back(*closed);
    std::printf("round %d: press to first buffer %.1f ms (of which in the audio layer %.1f ms); stop released the "
                "stream in %.2f ms%s\n",
                round + 1, start_ms.back(), audio_ms.back(), stop_ms.back(),
                closed ? fmt::format(" (closed after it in {:.2f} ms)", *closed).c_str() : "");
    std::fflush(stdout);
  }
  XCloseDisplay(dpy);
  kill(player, SIGTERM);
  int status = 0;
  waitpid(player, &status, 0);
  if (std::getenv("QV_BENCH_SHOW_STDERR")) std::fprintf(stderr, "%s", app.stderr_text().c_str());

  const std::vector<double> later(start_ms.begin() + 1, start_ms.end());
  const std::vector<double> later_audio(audio_ms.begin() + 1, audio_ms.end());
  const auto s = figures(later), a = figures(later_audio), t = figures(stop_ms);
  std::printf("first recording after start-up: press to first buffer %.1f ms (audio layer %.1f ms)\n", start_ms[0],
              audio_ms[0]);
  std::printf("press to first buffer over rounds 2 to %d: median %.1f ms, min %.1f ms, max %.1f ms (target <= 30 ms)\n",
              rounds, s.median, s.min, s.max);
  std::printf("  of which in the audio layer: median %.1f ms, min %.1f ms, max %.1f ms\n", a.median, a.min, a.max);
  std::printf("stop, stream release on the stopping thread over %d rounds: median %.2f ms, min %.2f ms, max %.2f ms\n",
              rounds, t.median, t.min, t.max);
  if (!closed_ms.empty()) {
    const auto c = figures(closed_ms);
    std::printf("  closing the stream afterwards, off the stopping thread: median %.2f ms, min %.2f ms, max %.2f ms\n",
                c.median, c.min, c.max);
  }
  std::printf("load average before %s, after %s\n", load_before.c_str(), loadavg().c_str());
  return 0;
}
