#pragma once
// The assembled application (lib::run_app: its components, command table and
// set-up routine) on the gtk host with the embedded pages and the Linux
// backends, for tests on a private desktop (tests/support/desktop_session).
// Its loop runs on a thread that lives as long as the test program (WebKit
// cannot be torn down from a thread that ends); the grammar monitor and the
// monitor follower sleep on manual clocks the test steps. Commands are invoked and events heard
// through a real page's bridge global, as the interface's own code does.

#include "base/clock.hpp"
#include "framework/app.hpp"
#include "src/config.hpp"
#include "tests/support/fixtures.hpp"
#include "tests/support/test_app.hpp"

#include <chrono>
#include <future>
#include <optional>
#include <string>
#include <vector>

namespace fw {
class GtkHost;
}

namespace qv::testing {

class DesktopShell {
 public:
  struct Options {
    // Saved before the start; a default `api_url` is pointed at a closed
    // loopback port so that nothing leaves this machine.
    config::Settings settings;
    // Whether the sign-in marker exists at the start (with it no sign-in
    // page is opened).
    bool marker = true;
  };

  explicit DesktopShell(Options options);
  DesktopShell() : DesktopShell(Options{}) {}
  ~DesktopShell();  // ends the loop and waits for it (bounded)
  DesktopShell(const DesktopShell&) = delete;
  DesktopShell& operator=(const DesktopShell&) = delete;

  // Empty when the application started; else why not.
  const std::string& failure() const { return failure_; }
  fw::AppHandle handle() const { return *handle_; }
  fw::GtkHost& host() const { return *host_; }
  ManualClock& grammar_clock() { return *grammar_clock_; }
  ManualClock& follow_clock() { return *follow_clock_; }
  // What the test's `xdg-open` (first on PATH) was given, one line per start.
  std::vector<std::string> opened() const;

  template <class F>
  auto on_main(F f) -> decltype(f()) {
    return run_on_main(handle(), std::move(f));
  }

  // Evaluates `script` in the page of window `label`; its value as JSON
  // text, or "error: ..." when the page threw or did not answer in 60 s.
  std::string evaluate(const std::string& label, const std::string& script);
  // Waits until the page of `label` has loaded with the bridge and puts the
  // test's hook beside the page's own receiver; false after `limit`.
  bool page_ready(const std::string& label, std::chrono::milliseconds limit = std::chrono::seconds(60));

  // Invokes `cmd` through the bridge global of the page of `label` and
  // waits up to `limit` for its answer: {"ok": true, "value": ...} or
  // {"ok": false, "error": "..."}; null when no answer came. page_ready first.
  fw::Json invoke(const std::string& label, const std::string& cmd, const fw::Json& args = fw::Json::object(),
                  std::chrono::milliseconds limit = std::chrono::seconds(60));
  // Makes the page of `label` listen to `event` (the framework's listen
  // command); what it hears is kept in arrival order. page_ready first.
  bool listen(const std::string& label, const std::string& event);
  // The payloads the page of `label` has heard of `event` so far.
  std::vector<fw::Json> heard(const std::string& label, const std::string& event);

 private:
  TempDir bin_;
  std::optional<PathPrepend> path_;
  ManualClock* grammar_clock_;  // never freed: the detached monitor may sleep on it
  ManualClock* follow_clock_;   // never freed: so may the detached follower
  fw::GtkHost* host_ = nullptr;
  std::optional<fw::AppHandle> handle_;
  std::shared_future<int> exit_;
  std::string failure_;
};

}  // namespace qv::testing
