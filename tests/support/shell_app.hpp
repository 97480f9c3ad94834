#pragma once
// The whole application on the headless host, as `run` assembles it (the
// components, the command table, the set-up routine), in a private HOME,
// with its polling threads on a manual clock and a test opener named "open"
// first on PATH that records every URL it is given.

#include "base/clock.hpp"
#include "framework/deep_link.hpp"
#include "src/config.hpp"
#include "tests/support/fixtures.hpp"
#include "tests/support/test_app.hpp"

#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace qv::testing {

class ShellApp {
 public:
  struct Options {
    std::optional<config::Settings> settings = config::Settings();  // nullopt: no settings file
    bool signed_in = true;                       // a token and the sign-in marker before start
    std::vector<fw::Monitor> monitors = {fw::Monitor{std::string("Built-in"), {0, 0}, {2880, 1800}, 2.0}};
    std::function<void(fw::Context&)> context;   // changes to the definition
    std::function<void()> before_setup;          // on the main thread, just before the set-up routine
    std::shared_ptr<fw::DeepLinkListener> deep_link_listener;
  };

  explicit ShellApp(Options options);
  ShellApp() : ShellApp(Options{}) {}
  ~ShellApp();
  ShellApp(const ShellApp&) = delete;
  ShellApp& operator=(const ShellApp&) = delete;

  TestApp& app() { return *app_; }
  fw::AppHandle handle() { return app_->handle(); }
  fw::HeadlessHost& host() { return app_->host(); }
  ManualClock& clock() { return *clock_; }
  ManualClock& grammar_clock() { return *grammar_clock_; }
  const std::filesystem::path& home() const { return home_.path(); }

  // The URLs the opener was started with, one per start.
  std::vector<std::string> opened() const;
  // Waits until the opener has been started `count` times.
  bool wait_opened(std::size_t count) const;
  // Emits "deep-link://new-url" with `urls` on the main thread, as the
  // deep-link component does, and returns once its listeners have run.
  bool on_main_emit_deep_link(const fw::Json& urls);
  // The record item of the tray menu as the host shows it.
  std::optional<fw::MenuItemModel> tray_item(std::string_view id);

 private:
  PrivateHome home_;
  TempDir bin_;
  std::optional<PathPrepend> path_;
  std::unique_ptr<ManualClock> clock_;  // the pollers sleep on them until they end
  std::unique_ptr<ManualClock> grammar_clock_;
  std::unique_ptr<TestApp> app_;
  std::set<long> threads_before_;  // ids
};

// A JWT whose payload holds an expiry far in the future.
std::string signed_in_jwt();

}  // namespace qv::testing
