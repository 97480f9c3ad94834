#include "tests/support/gtk_app.hpp"

#include "base/diag.hpp"
#include "tests/support/desktop_session.hpp"
#include "tests/support/script_value.hpp"

#include <webkit2/webkit2.h>

#include <condition_variable>
#include <cstdlib>
#include <deque>
#include <memory>
#include <thread>

namespace qv::testing {

using namespace std::chrono_literals;

namespace {

// The one thread GTK and WebKit run on, for the whole program. It never
// ends: WebKit tears its run loop down when the thread that made it ends,
// and that tear-down waits, without a bound, on its IPC threads, which wait
// on that very run loop (the loop thread of each test used to hang in its
// exit, and the test in joining it). Each GtkApp runs its loop here in turn.
class GtkThread {
 public:
  static void submit(std::move_only_function<void()> job) {
    // Never freed: the thread waits on it until the process ends.
    static GtkThread* the = new GtkThread();
    {
      std::lock_guard lock(the->mu_);
      the->jobs_.push_back(std::move(job));
    }
    the->cv_.notify_one();
  }

 private:
  GtkThread() {
    std::thread([this] {
      for (;;) {
        std::move_only_function<void()> job;
        {
          std::unique_lock lock(mu_);
          cv_.wait(lock, [&] { return !jobs_.empty(); });
          job = std::move(jobs_.front());
          jobs_.pop_front();
        }
        job();
      }
    }).detach();
  }
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::move_only_function<void()>> jobs_;
};

}  // namespace

void run_on_gtk_thread(std::move_only_function<void()> job) { GtkThread::submit(std::move(job)); }

std::string evaluate_in_page(fw::GtkHost& host, const std::function<void(std::function<void()>)>& post,
                             const std::string& label, const std::string& script) {
  auto p = std::make_shared<std::promise<std::string>>();
  auto f = p->get_future();
  post([&] {
    WebKitWebView* view = host.webview(label);
    if (!view) {
      p->set_value("error: no page in window " + label);
      return;
    }
    auto* holder = new std::shared_ptr<std::promise<std::string>>(p);
    webkit_web_view_evaluate_javascript(
        view, script.c_str(), -1, nullptr, nullptr, nullptr,
        [](GObject* source, GAsyncResult* result, gpointer data) {
          std::unique_ptr<std::shared_ptr<std::promise<std::string>>> promise(
              static_cast<std::shared_ptr<std::promise<std::string>>*>(data));
          GError* err = nullptr;
          JSCValue* v = webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(source), result, &err);
          (*promise)->set_value(script_value_text(v, err));
        },
        holder);
  });
  if (f.wait_for(std::chrono::seconds(60)) != std::future_status::ready) return "error: no answer from the page within 60 s";
  return f.get();
}

GtkApp::GtkApp(fw::Context context, std::function<void(fw::Builder&)> configure) {
  auto started = std::make_shared<std::promise<std::string>>();
  auto started_f = started->get_future();
  auto exit = std::make_shared<std::promise<int>>();
  exit_ = exit->get_future();
  run_on_gtk_thread([this, started, exit, context = std::move(context), configure]() mutable {
    int code = -1;
    {
      auto host = fw::GtkHost::open();  // this thread becomes the main thread
      if (!host) {
        started->set_value("no display");
        exit->set_value(-1);
        return;
      }
      host_ = host.get();
      fw::Builder builder;
      builder.runtime_threads(2);
      if (configure) configure(builder);
      builder.invoke_handler([this](fw::AppHandle&, const fw::InvokeRequest& req, const fw::Resolver& r) {
        {
          std::lock_guard lock(mu_);
          calls_.push_back({req.cmd, req.args, req.webview});
        }
        r.resolve(fw::Json{{"answered", req.cmd}});
        return true;
      });
      builder.setup([started](fw::AppHandle) -> qv::Result<void> {
        started->set_value("");
        return {};
      });
      auto app = builder.build(std::move(context), std::move(host));
      if (!app) {
        started->set_value(app.error().message());
        exit->set_value(-1);
        return;
      }
      handle_.emplace(app->handle());
      code = app->run();
      handle_.reset();
    }
    // Only once the application is gone (its runtime's tasks included,
    // which reach into this fixture) may the fixture go.
    exit->set_value(code);
  });
  // Bounded, so a start-up that hangs fails the test with a reason.
  if (started_f.wait_for(120s) != std::future_status::ready) {
    qv::eprintln("the application on the gtk host did not start within 120 s");
    std::abort();
  }
  failure_ = started_f.get();
  if (!failure_.empty()) ended();
}

GtkApp::~GtkApp() {
  if (!exit_.valid()) return;
  if (handle_) handle_->exit(0);
  ended();
}

std::vector<Call> GtkApp::calls(std::string_view cmd) const {
  std::lock_guard lock(mu_);
  std::vector<Call> out;
  for (const auto& c : calls_)
    if (cmd.empty() || c.cmd == cmd) out.push_back(c);
  return out;
}

bool GtkApp::wait_calls(std::string_view cmd, size_t count, std::chrono::milliseconds limit) const {
  return wait_for([&] { return calls(cmd).size() >= count; }, limit);
}

int GtkApp::stop(int code) {
  handle_->exit(code);
  return ended();
}

// Waits for the loop's job to finish. Bounded: a loop that does not end
// says so instead of hanging to the test runner's timeout (the job holds
// this fixture, so the program cannot go on without it).
int GtkApp::ended() {
  if (exit_.wait_for(120s) != std::future_status::ready) {
    qv::eprintln("the application on the gtk host did not end within 120 s of being asked to");
    std::abort();
  }
  return exit_.get();  // leaves exit_ invalid: ended once
}

}  // namespace qv::testing
