// Stop to paste on a real desktop: the real `quorvelin` executable on a
// private Xvfb desktop (tests/support/desktop_app), a GTK text field of
// another process focused, a tone played into the virtual microphone. Each
// round starts a dictation with the shortcut, then measures from the second
// press (its key event sent through XTest by this program) to the Control-V
// key press arriving at the text field (CLOCK_MONOTONIC on both sides). The
// loopback service answers at once and does not decode (its own work stays
// out of the figure). The specified part is the 100 ms wait before the paste;
// the target is at most 100 ms + 5 ms.
//
// Usage: bench_stop_to_paste_linux [rounds]   (5 by default; with
// QV_BENCH_SHOW_STDERR set the application's standard error follows)

#include "tests/support/desktop_app.hpp"
#include "tests/support/text_field.hpp"

#include "bench/xtest_shortcut.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cstdio>
#include <ctime>
#include <vector>

namespace {

using namespace std::chrono_literals;
using qv::bench::press_shortcut;

}  // namespace

int main(int argc, char** argv) {
  const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 5;
  config::Settings settings;
  settings.tts_enabled = false;
  const std::string token =
      "eyJhbGciOiJIUzI1NiIsInR5cCI6IkpXVCJ9.eyJzdWIiOiJwZXJzb24tMSIsImV4cCI6NDEwMjQ0NDgwMH0.c2lnbmF0dXJl";
  qv::testing::DesktopApp app({settings, token});
  if (!app.error().empty()) {
    std::fprintf(stderr, "no desktop: %s\n", app.error().c_str());
    return 1;
  }
  app.service().decode_uploads(false);
  app.service().answer_transcript("x");
  if (!app.start()) {
    std::fprintf(stderr, "the application did not start:\n%s\n", app.stderr_text().c_str());
    return 1;
  }
  qv::testing::TempDir dir("qv-bench-field");
  qv::testing::TempDir sound("qv-bench-tone");
  const std::string tone = (sound.path() / "tone.wav").string();
  if (qv::testing::run_tool("sox", {"-n", "-r", "48000", "-c", "1", tone, "synth", "1.3", "sine", "440", "vol", "0.5"})
          .status != 0) {
    std::fprintf(stderr, "sox could not make the tone\n");
    return 1;
  }
  qv::testing::TextFieldApp field(dir.path(), "");
  Display* dpy = XOpenDisplay(nullptr);
  if (!dpy) return 1;

  std::vector<double> ms;
  for (int round = 0; round < rounds; ++round) {
    // Every shortcut press moves the focus away and back (the server's grab),
    // and the field selects all of its text when it gets the focus back: each
    // paste replaces the last.
    const std::string expected = "x";
    const size_t keys_before = field.keys().size();
    press_shortcut(dpy);
    if (!app.wait_tray_label("Stop Recording")) {
      std::fprintf(stderr, "round %d: no recording\n%s\n", round, app.stderr_text().c_str());
      return 1;
    }
    qv::testing::run_tool("paplay", {tone});
    const int64_t stop = press_shortcut(dpy);
    int64_t pasted = 0;
    const bool arrived = qv::testing::wait_for([&] {
      auto keys = field.keys();
      for (size_t i = keys_before; i < keys.size(); ++i)
        if (keys[i].name == "v" && (keys[i].state & ControlMask) && keys[i].monotonic_ns > stop) {
          pasted = keys[i].monotonic_ns;
          return true;
        }
      return false;
    }, 30s);
    if (!arrived || !field.wait_text(expected, 10s)) {
      std::string seen;
      for (const auto& k : field.keys()) seen += fmt::format(" {}/{}", k.name, k.state);
      std::fprintf(stderr, "round %d: no paste (field \"%s\", keys%s)\n%s\n", round + 1, field.text().c_str(),
                   seen.c_str(), app.stderr_text().c_str());
      return 1;
    }
    ms.push_back(double(pasted - stop) / 1e6);
    const auto up = app.service().uploads().back();
    const auto ns = [](std::chrono::steady_clock::time_point t) {
      return int64_t(std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count());
    };
    std::printf("round %d: stop to paste %.1f ms (stop to upload received %.1f ms, answered to paste %.1f ms)\n",
                round + 1, ms.back(), double(ns(up.received_at) - stop) / 1e6, double(pasted - ns(up.answered_at)) / 1e6);
    std::fflush(stdout);
    if (!app.wait_tray_label("Start Recording")) return 1;
  }
  XCloseDisplay(dpy);
  if (std::getenv("QV_BENCH_SHOW_STDERR")) std::fprintf(stderr, "%s", app.stderr_text().c_str());
  std::vector<double> sorted = ms;
  std::sort(sorted.begin(), sorted.end());
  std::printf("stop to paste over %d rounds: median %.1f ms, min %.1f ms, max %.1f ms (target <= 105 ms)\n", rounds,
              sorted[sorted.size() / 2], sorted.front(), sorted.back());
  return 0;
}
