#pragma once
// An application object on the gtk host for in-process desktop tests: its
// loop runs on the one thread GTK and WebKit live on for the whole test
// program; every call a page makes is recorded and answered
// {"answered": cmd}.

#include "framework/app.hpp"
#include "framework/hosts/gtk/gtk_host.hpp"
#include "tests/support/test_app.hpp"

#include <chrono>
#include <functional>
#include <future>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace qv::testing {

// Runs `job` on the one thread GTK and WebKit live on for the whole test
// program (it never ends: WebKit cannot be torn down from a thread that
// ends). Jobs run one after the other. any thread.
void run_on_gtk_thread(std::move_only_function<void()> job);

// Evaluates `script` in the page of the window `label` and returns its value
// as JSON text, or a text beginning "error: " (no such page, a script error,
// no answer within 60 s). `post` runs a task on the host's main thread and
// waits for it. Not on the main thread.
std::string evaluate_in_page(fw::GtkHost& host, const std::function<void(std::function<void()>)>& post,
                             const std::string& label, const std::string& script);

struct Call {
  std::string cmd;
  fw::Json args;
  std::string webview;
};

class GtkApp {
 public:
  // Returns once the set-up routine has run (or the start failed: failure()).
  explicit GtkApp(fw::Context context, std::function<void(fw::Builder&)> configure = {});
  ~GtkApp();
  GtkApp(const GtkApp&) = delete;
  GtkApp& operator=(const GtkApp&) = delete;

  const std::string& failure() const { return failure_; }
  fw::AppHandle handle() const { return *handle_; }

  template <class F>
  auto on_main(F f) -> decltype(f()) {
    return qv::testing::run_on_main(handle(), std::move(f));
  }
  fw::GtkHost& host() const { return *host_; }

  std::vector<Call> calls(std::string_view cmd = {}) const;
  bool wait_calls(std::string_view cmd, size_t count,
                  std::chrono::milliseconds limit = std::chrono::seconds(60)) const;
  // Ends the loop with `code` and returns what run() returned.
  int stop(int code);

 private:
  int ended();

  fw::GtkHost* host_ = nullptr;
  std::optional<fw::AppHandle> handle_;
  std::future<int> exit_;
  std::string failure_;
  mutable std::mutex mu_;
  std::vector<Call> calls_;
};

}  // namespace qv::testing
