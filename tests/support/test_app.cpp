/*
 * Starts an application on the headless host with its event loop on a dedicated thread, and gives
 * tests ways to reach it. Tests can record events through listeners, run tasks on that loop, and
 * make page-side bridge calls that wait for their responses. The constructor blocks until the loop
 * has run a first posted task, and stop or the destructor ends the loop. One mutex guards the
 * recorded events, the pending calls and the set of pages that have a receiver, and the condition
 * variable wakes waiters whenever an event arrives.
 */
#include "tests/support/test_app.hpp"

namespace qv::testing {

fw::Context minimal_context() {
  fw::Context c;
  c.identifier = "com.quorvelin.desktop";
  c.product_name = "Quorvelin";
  c.version = "1.0.5";
  fw::WindowConfig fl;
  fl.label = "float";
  fl.url = "index.html?view=float";
  fl.title = "Quorvelin";
  fl.width = fl.height = 64;
  fl.decorations = false;
  fl.transparent = true;
  fl.skip_taskbar = true;
  fl.shadow = false;
  // The island window copies every float setting, then overrides label, url, title, size and
  // visibility.
  fw::WindowConfig is = fl;
  is.label = "island";
  is.url = "index.html?view=island";
  is.title = "Quorvelin Island";
  is.width = 200;
  is.height = 44;
  is.visible = false;
  c.windows = {fl, is};
  fw::TrayDefinition t;
  t.id = "main-tray";
  t.icon_width = t.icon_height = 32;
  // 32 × 32 pixels × 4 bytes = 4096 bytes, every one 0xff.
  t.icon_rgba.assign(32 * 32 * 4, 0xff);
  t.tooltip = "Quorvelin";
  c.tray = t;
  return c;
}

const std::vector<std::string>& native_event_names() {
  static const std::vector<std::string> names = {
      "recording-started",   "recording-stopped", "transcribing-started", "transcription-result",
      "transcription-error", "audio-level",       "auth-token-received",  "open-chat-view",
      "grammar-check-request"};
  return names;
}

TestApp::TestApp(std::function<void(fw::Builder&)> configure, fw::Context context) {
  fw::Builder builder;
  builder.runtime_threads(4);
  if (configure) configure(builder);
  auto host = std::make_unique<fw::HeadlessHost>();
  host_ = host.get();
  auto app = builder.build(std::move(context), std::move(host));
  if (!app) throw std::runtime_error("test app: " + app.error().message());
  app_.emplace(std::move(*app));
  handle_.emplace(app_->handle());
  exit_ = exit_promise_.get_future().share();
  std::promise<void> ready;
  auto ready_f = ready.get_future();
  // The loop thread becomes the main thread; wait until it has run its
  // start-up (windows, tray, set-up) so tests start from a ready desktop.
  loop_ = std::thread([this, &ready] {
    bool signalled = false;
    // Posted before run(), so it executes once the loop starts dispatching, after the app's
    // start-up work.
    handle_->host().post([&] {
      signalled = true;
      ready.set_value();
    });
    int code = app_->run();
    // If run() returns without dispatching the posted task, ready is still set, so the
    // constructor's wait ends.
    if (!signalled) ready.set_value();
    exit_promise_.set_value(code);
  });
  ready_f.wait();
}

TestApp::~TestApp() {
  // stop asks the loop to exit and waits on the shared future, which can be read again after an
  // earlier stop; the join then reclaims the thread.
  stop(0);
  if (loop_.joinable()) loop_.join();
}

void TestApp::record(const std::vector<std::string>& names) {
  for (const auto& n : names) {
    // The listener runs on whatever thread emits; it appends under mu_ and then wakes
    // wait_for_events and wait_until.
    recorders_.push_back(handle().listen(n, [this](const fw::Event& e) {
      {
        std::lock_guard lock(mu_);
        events_.push_back(e);
      }
      cv_.notify_all();
    }));
  }
}

std::vector<fw::Event> TestApp::events() const {
  std::lock_guard lock(mu_);
  return events_;
}

std::vector<std::string> TestApp::event_names() const {
  std::lock_guard lock(mu_);
  std::vector<std::string> out;
  for (const auto& e : events_) out.push_back(e.name);
  return out;
}

bool TestApp::wait_for_events(std::size_t count, std::chrono::milliseconds limit) const {
  std::unique_lock lock(mu_);
  return cv_.wait_for(lock, limit, [&] { return events_.size() >= count; });
}

bool TestApp::wait_until(std::function<bool(const std::vector<fw::Event>&)> pred,
                         std::chrono::milliseconds limit) const {
  std::unique_lock lock(mu_);
  return cv_.wait_for(lock, limit, [&] { return pred(events_); });
}

fw::Json TestApp::page_invoke(const std::string& webview, const std::string& cmd, fw::Json args, fw::Origin origin) {
  return page_invoke_text(webview, cmd, args.dump(), origin);
}

fw::Json TestApp::page_invoke_text(const std::string& webview, const std::string& cmd, const std::string& args_text,
                                   fw::Origin origin) {
  auto answer = std::make_shared<std::promise<fw::Json>>();
  auto fut = answer->get_future();
  int id;
  bool install = false;
  {
    std::lock_guard lock(mu_);
    // Ids count up from 1000000 under the lock, so no two calls share one.
    id = next_call_++;
    waiting_[id] = answer;
    // insert(...).second is true only for the first call on a webview, so each page gets one
    // receiver.
    install = receivers_.insert(webview).second;
  }
  if (install) {
    // One receiver per page hands each response to the call that waits for it.
    on_main([&] {
      host().set_page_receiver(webview, [this](const std::string& text) {
        auto msg = fw::Json::parse(text, nullptr, false);
        // Messages that are not JSON objects with kind "response" and an integer id are ignored,
        // as are ids no call is waiting for.
        if (!msg.is_object() || msg.value("kind", "") != "response" || !msg["id"].is_number_integer()) return;
        std::shared_ptr<std::promise<fw::Json>> waiter;
        {
          std::lock_guard lock(mu_);
          auto it = waiting_.find(msg["id"].get<int64_t>());
          if (it == waiting_.end()) return;
          waiter = it->second;
          waiting_.erase(it);
        }
        waiter->set_value(msg);
      });
    });
  }
  std::string call = fw::Json({{"id", id}, {"cmd", cmd}}).dump();
  // The dumped object ends in '}'. That brace is replaced by ',' and args_text is appended
  // verbatim, so arguments such as {"a":1,"a":2} reach the page with the repeated key intact.
  call.back() = ',';
  call += "\"args\":" + args_text + "}";
  host().page_post(webview, std::move(call), origin);
  // Waits up to 30 s for the receiver to fulfil this call's promise, then throws.
  if (fut.wait_for(std::chrono::seconds(30)) != std::future_status::ready)
    throw std::runtime_error("no answer to " + cmd);
  return fut.get();
}

int TestApp::stop(int code) {
  handle().exit(code);
  return exit_.get();
}

int TestApp::wait_exit() { return exit_.get(); }

}  // namespace qv::testing
