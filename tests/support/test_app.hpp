#pragma once
// An application object on the headless host whose event loop runs on a
// thread of its own (that thread is the "main thread"), for tests that need
// an AppHandle, events and main-thread tasks.

#include "framework/app.hpp"
#include "framework/hosts/headless/headless_host.hpp"

#include <chrono>
#include <condition_variable>
#include <future>
#include <map>
#include <mutex>
#include <set>
#include <thread>

namespace qv::testing {

// A context with the two start-up windows and a tray, and no assets.
fw::Context minimal_context();

// The events the native side sends.
const std::vector<std::string>& native_event_names();

// Runs `f` on the application's main thread, waits, and returns its result.
// Not from the main thread. Throws when the loop has ended or the task
// does not run within two minutes.
template <class F>
auto run_on_main(const fw::AppHandle& app, F f) -> decltype(f()) {
  using R = decltype(f());
  auto p = std::make_shared<std::promise<R>>();
  auto fut = p->get_future();
  auto ok = app.run_on_main_thread([p, f = std::move(f)]() mutable {
    if constexpr (std::is_void_v<R>) {
      f();
      p->set_value();
    } else {
      p->set_value(f());
    }
  });
  if (!ok) throw std::runtime_error("event loop has ended");
  // Bounded, so a stuck main thread fails the test instead of hanging it.
  if (fut.wait_for(std::chrono::seconds(120)) != std::future_status::ready)
    throw std::runtime_error("the main thread did not run the task within 120 s");
  return fut.get();
}

class TestApp {
 public:
  // `configure` adds components, state, handlers and set-up to the builder.
  explicit TestApp(std::function<void(fw::Builder&)> configure = {}, fw::Context context = minimal_context());
  ~TestApp();
  TestApp(const TestApp&) = delete;
  TestApp& operator=(const TestApp&) = delete;

  fw::AppHandle handle() const { return *handle_; }
  fw::HeadlessHost& host() const { return *host_; }

  // Runs `f` on the main thread and returns its result.
  template <class F>
  auto on_main(F f) -> decltype(f()) {
    return run_on_main(handle(), std::move(f));
  }

  // Every event of `names` emitted from now on is recorded in order.
  void record(const std::vector<std::string>& names = native_event_names());
  std::vector<fw::Event> events() const;
  std::vector<std::string> event_names() const;
  // Waits (up to `limit`) until at least `count` events are recorded.
  bool wait_for_events(std::size_t count, std::chrono::milliseconds limit = std::chrono::seconds(10)) const;
  // Waits until `pred` holds on the recorded events.
  bool wait_until(std::function<bool(const std::vector<fw::Event>&)> pred,
                  std::chrono::milliseconds limit = std::chrono::seconds(10)) const;

  // A page's side of the bridge: send one call and wait for its answer.
  // Installs the page's receiver: do not also set one on that page.
  fw::Json page_invoke(const std::string& webview, const std::string& cmd, fw::Json args = fw::Json::object(),
                       fw::Origin origin = fw::Origin::Local);
  // The same with the arguments as JSON text, for what a Json value cannot
  // hold (an object that repeats a key).
  fw::Json page_invoke_text(const std::string& webview, const std::string& cmd, const std::string& args_text,
                            fw::Origin origin = fw::Origin::Local);

  // Ends the loop (if still running) and returns its exit code.
  int stop(int code = 0);
  // Waits for the loop to end by itself and returns its exit code.
  int wait_exit();

 private:
  fw::HeadlessHost* host_ = nullptr;
  std::optional<fw::App> app_;
  std::optional<fw::AppHandle> handle_;
  std::thread loop_;
  std::promise<int> exit_promise_;
  std::shared_future<int> exit_;
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  std::vector<fw::Event> events_;
  std::vector<fw::EventId> recorders_;
  int next_call_ = 1000000;
  // Answers to page_invoke calls, by call id; one receiver per webview.
  std::map<int64_t, std::shared_ptr<std::promise<fw::Json>>> waiting_;
  std::set<std::string> receivers_;
};

}  // namespace qv::testing
