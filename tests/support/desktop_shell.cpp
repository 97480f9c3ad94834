#include "tests/support/desktop_shell.hpp"
#include "tests/support/gtk_app.hpp"

#include "base/diag.hpp"
#include "framework/hosts/gtk/gtk_host.hpp"
#include "src/auth.hpp"
#include "src/lib.hpp"
#include "src/setup.hpp"
#include "tests/support/desktop_session.hpp"

#include <webkit2/webkit2.h>

#include <fmt/format.h>

#include <condition_variable>
#include <cstdlib>
#include <deque>
#include <fstream>
#include <functional>
#include <mutex>
#include <thread>

namespace qv::testing {

namespace {

using namespace std::chrono_literals;

constexpr std::string_view kClosedUpdateEndpoint = "https://127.0.0.1:1/latest.json";

// Ids at and above this are the test's: the page's own bridge counts from 1.
constexpr long long kFirstTestId = 2000000000;

// Put beside the page's receiver: answers to the test's calls and events for
// the test's handlers are kept for the test; everything else goes on to the
// page as before.
const std::string kHook = fmt::format(R"JS((() => {{
  if (window.__qvTest) return true;
  const own = window.__QUORVELIN_RECEIVE__;
  const t = window.__qvTest = {{next: {0}, answers: {{}}, heard: {{}}}};
  window.__QUORVELIN_RECEIVE__ = (raw) => {{
    let m = raw;
    if (typeof raw === "string") {{ try {{ m = JSON.parse(raw); }} catch (e) {{ return own(raw); }} }}
    if (m && m.kind === "response" && m.id >= {0}) {{ t.answers[m.id] = m; return; }}
    if (m && m.kind === "event" && m.handler >= {0}) {{ (t.heard[m.event] ||= []).push(m.payload); return; }}
    return own(raw);
  }};
  return true;
}})())JS",
                                      kFirstTestId);

}  // namespace

DesktopShell::DesktopShell(Options options)
    : bin_("qv-shell-bin"), grammar_clock_(new ManualClock), follow_clock_(new ManualClock) {
  {
    // A browser must never start: every URL the application opens is
    // recorded instead.
    std::ofstream opener(bin_ / "xdg-open");
    opener << "#!/bin/sh\nprintf '%s\\n' \"$*\" >> \"$(dirname \"$0\")/opened\"\n";
  }
  std::filesystem::permissions(bin_ / "xdg-open", std::filesystem::perms::owner_all);
  path_.emplace(bin_.path());
  if (options.settings.api_url == config::Settings().api_url) options.settings.api_url = "http://127.0.0.1:1";
  if (auto saved = config::save_settings(options.settings); !saved) {
    failure_ = "settings not saved: " + saved.error().message();
    return;
  }
  // The marker as asked, whatever an earlier application in this HOME left.
  auto marker = auth::auth_marker_path();
  if (!marker) {
    failure_ = "no marker path: " + marker.error().message();
    return;
  }
  std::error_code ec;
  if (options.marker) {
    std::filesystem::create_directories(marker->parent_path(), ec);
    std::ofstream(*marker) << "";
  } else {
    std::filesystem::remove(*marker, ec);
  }

  auto started = std::make_shared<std::promise<std::string>>();
  auto started_f = started->get_future();
  auto once = std::make_shared<std::once_flag>();
  auto report = [started, once](std::string what) {
    std::call_once(*once, [&] { started->set_value(std::move(what)); });
  };
  auto exit = std::make_shared<std::promise<int>>();
  exit_ = exit->get_future().share();
  ManualClock* clock = grammar_clock_;
  ManualClock* follow = follow_clock_;
  run_on_gtk_thread([this, report, exit, clock, follow] {
    auto host = fw::GtkHost::open();  // this thread becomes the main thread
    if (!host) {
      report("no display");
      exit->set_value(-1);
      return;
    }
    host_ = host.get();
    lib::RunOptions run;
    run.host = std::move(host);
    // The pages ask for an update as they start: only ever of a closed
    // loopback port.
    run.make_context = [] {
      fw::Context context = fw::generate_context();
      context.updater.endpoints = {std::string(kClosedUpdateEndpoint)};
      return context;
    };
    // The standard set-up routine, with the background threads on the test's clocks.
    run.customise = [this, report, clock, follow](fw::Builder& b) {
      b.setup([this, report, clock, follow](fw::AppHandle app) {
        handle_.emplace(app);
        auto done = lib::setup(app, lib::SetupOptions{follow, clock});
        report(done ? "" : "set-up failed: " + done.error().message());
        return done;
      });
    };
    int code = lib::run_app(std::move(run));
    report(fmt::format("the application ended with {} before its set-up ran", code));
    exit->set_value(code);
  });
  // Bounded, so a start that hangs fails with a reason.
  if (started_f.wait_for(120s) != std::future_status::ready) {
    qv::eprintln("the assembled application did not start on the gtk host within 120 s");
    std::abort();
  }
  failure_ = started_f.get();
}

DesktopShell::~DesktopShell() {
  if (!exit_.valid()) return;  // never started
  if (handle_) handle_->exit(0);
  // The loop's job holds this object: it must end before this does.
  if (exit_.wait_for(120s) != std::future_status::ready) {
    qv::eprintln("the assembled application did not end within 120 s of being asked to");
    std::abort();
  }
}

std::vector<std::string> DesktopShell::opened() const {
  std::ifstream in(bin_ / "opened");
  std::vector<std::string> out;
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

std::string DesktopShell::evaluate(const std::string& label, const std::string& script) {
  return evaluate_in_page(host(), [&](std::function<void()> task) { on_main(std::move(task)); }, label, script);
}

bool DesktopShell::page_ready(const std::string& label, std::chrono::milliseconds limit) {
  bool loaded = wait_for(
      [&] {
        if (!on_main([&] { return host().page_loaded(label); })) return false;
        return evaluate(label, "typeof window.__QUORVELIN_RECEIVE__ === 'function' && !!window.__QUORVELIN_IPC__") ==
               "true";
      },
      limit);
  return loaded && evaluate(label, kHook) == "true";
}

fw::Json DesktopShell::invoke(const std::string& label, const std::string& cmd, const fw::Json& args,
                              std::chrono::milliseconds limit) {
  const std::string sent =
      evaluate(label, fmt::format("(() => {{ const id = window.__qvTest.next++; "
                                  "window.__QUORVELIN_IPC__.postMessage(JSON.stringify({{id, cmd: {}, args: {}}})); "
                                  "return id; }})()",
                                  fw::Json(cmd).dump(), args.dump()));
  if (sent.starts_with("error")) return nullptr;
  fw::Json answer;
  bool answered = wait_for(
      [&] {
        std::string got = evaluate(label, "window.__qvTest.answers[" + sent + "] ?? null");
        if (got.starts_with("error")) return false;
        answer = fw::Json::parse(got, nullptr, false);
        return !answer.is_discarded() && answer.is_object();
      },
      limit);
  if (!answered) return nullptr;
  if (answer.value("ok", false))
    return fw::Json{{"ok", true}, {"value", answer.contains("value") ? answer["value"] : fw::Json()}};
  return fw::Json{{"ok", false}, {"error", answer.contains("error") ? answer["error"] : fw::Json()}};
}

bool DesktopShell::listen(const std::string& label, const std::string& event) {
  const std::string handler = evaluate(label, "window.__qvTest.next++");
  if (handler.starts_with("error")) return false;
  fw::Json answer = invoke(label, "plugin:event|listen", {{"event", event}, {"handler", std::stoll(handler)}});
  return answer.is_object() && answer.value("ok", false);
}

std::vector<fw::Json> DesktopShell::heard(const std::string& label, const std::string& event) {
  std::string got = evaluate(label, "window.__qvTest.heard[" + fw::Json(event).dump() + "] ?? []");
  fw::Json list = fw::Json::parse(got, nullptr, false);
  if (list.is_discarded() || !list.is_array()) return {};
  return std::vector<fw::Json>(list.begin(), list.end());
}

}  // namespace qv::testing
