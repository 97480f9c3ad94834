#include "tests/support/shell_app.hpp"

#include "platform/fake/accessibility_fake.hpp"
#include "platform/fake/audio_input_fake.hpp"
#include "platform/fake/auto_launch_fake.hpp"
#include "platform/fake/cg_event_fake.hpp"
#include "platform/fake/event_tap_fake.hpp"
#include "platform/fake/keychain_fake.hpp"
#include "platform/fake/pasteboard_fake.hpp"
#include "src/app_assembly.hpp"
#include "src/audio.hpp"
#include "src/auth.hpp"
#include "src/fn_key.hpp"
#include "src/grammar_monitor.hpp"
#include "src/hotkey.hpp"
#include "src/setup.hpp"
#include "src/windows.hpp"

#include <pthread.h>
#include <sodium.h>

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <set>
#include <sstream>
#include <thread>

namespace qv::testing {

namespace {

void reset_process_state() {
  platform::keychain::fake::reset();
  platform::audio_input::fake::reset();
  platform::pasteboard::fake::reset();
  platform::cg_event::fake::reset();
  platform::cg_event::fake::reset_tap();
  platform::accessibility::fake::reset();
  platform::auto_launch::fake::reset();
  fn_key::reset_for_tests();
  hotkey::IS_RECORDING.store(false);
  hotkey::IS_TRANSCRIBING.store(false);
  grammar_monitor::GRAMMAR_MONITOR_PAUSED.store(false);
  lib::IS_DRAGGING.store(false);
}

// The application's main thread (the loop's).
constexpr const char* kMainThreadName = "app-main";

// The threads that carry a name of their own (or that of the application's
// thread that started them) and were not there at `before`: the
// application's. The test's own threads (its servers) and a sanitizer's keep
// the program's name.
std::vector<ThreadInfo> new_named_threads(const std::set<long>& before) {
  std::ifstream comm("/proc/self/comm");
  std::string program;
  std::getline(comm, program);
  auto all = threads();
  std::erase_if(all, [&](const ThreadInfo& t) { return t.name == program || before.contains(t.id); });
  return all;
}

}  // namespace

std::string signed_in_jwt() {
  auto part = [](std::string_view text) {
    std::string out(sodium_base64_encoded_len(text.size(), sodium_base64_VARIANT_URLSAFE_NO_PADDING), '\0');
    sodium_bin2base64(out.data(), out.size(), reinterpret_cast<const unsigned char*>(text.data()), text.size(),
                      sodium_base64_VARIANT_URLSAFE_NO_PADDING);
    out.resize(std::strlen(out.c_str()));
    return out;
  };
  return part(R"({"alg":"HS256"})") + "." + part(R"({"sub":"u1","exp":4102444800})") + ".c2ln";
}

ShellApp::ShellApp(Options options)
    : bin_("qv-bin"), clock_(std::make_unique<ManualClock>()), grammar_clock_(std::make_unique<ManualClock>()) {
  for (const auto& t : threads()) threads_before_.insert(t.id);
  reset_process_state();
  platform::audio_input::fake::set_device(platform::audio_input::fake::DeviceScript{});
  {
    std::ofstream opener(bin_ / "open");
    opener << "#!/bin/sh\nprintf '%s\\n' \"$#:$*\" >> \"$(dirname \"$0\")/opened\"\n";
  }
  std::filesystem::permissions(bin_ / "open", std::filesystem::perms::owner_all);
  path_.emplace(bin_.path());
  if (options.settings) {
    // Nothing leaves loopback: error reports go to a port where nobody listens.
    if (options.settings->api_url == config::Settings().api_url) options.settings->api_url = "http://127.0.0.1:1";
    if (!config::save_settings(*options.settings)) throw std::runtime_error("settings not saved");
  }
  if (options.signed_in && !auth::save_token(signed_in_jwt())) throw std::runtime_error("token not saved");

  fw::Context context = minimal_context();
  if (options.context) options.context(context);
  auto monitors = options.monitors;
  auto before = options.before_setup;
  ManualClock* clock = clock_.get();
  ManualClock* grammar_clock = grammar_clock_.get();
  auto listener = options.deep_link_listener;
  app_ = std::make_unique<TestApp>(
      [&](fw::Builder& b) {
        if (!lib::assemble(b, listener)) throw std::runtime_error("assembly failed");
        b.setup([monitors, before, clock, grammar_clock](fw::AppHandle app) {
          // The threads the set-up routine starts inherit this name until
          // they give themselves theirs: from their first instant, they
          // are told from the test's own threads.
          pthread_setname_np(pthread_self(), kMainThreadName);
          dynamic_cast<fw::HeadlessHost&>(app.host()).set_monitors(monitors);
          if (before) before();
          return lib::setup(app, lib::SetupOptions{clock, grammar_clock});
        });
      },
      std::move(context));
}

ShellApp::~ShellApp() {
  // A recording a test left running is ended first: its stream holds the
  // application and the microphone's thread.
  (void)audio::stop_recording(handle().state<audio::AudioState>());
  app_.reset();
  // Every thread of the application ends with it: the pollers at their next
  // wake-up (their clocks are stepped until then), the Fn key's tap loop at
  // once, the HTTP client's with its last exchange. Nothing should be left
  // to wait for; the bound only turns a thread that lives on into a failure
  // instead of a hang.
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(3);
  for (;;) {
    auto left = new_named_threads(threads_before_);
    if (left.empty()) break;
    if (std::chrono::steady_clock::now() > deadline) {
      std::string names;
      for (const auto& t : left) names += " " + t.name;
      ADD_FAILURE() << "threads still running after the application ended:" << names;
      // They may still sleep on the clocks: those stay.
      (void)clock_.release();
      (void)grammar_clock_.release();
      break;
    }
    clock_->advance(std::chrono::hours(1));
    grammar_clock_->advance(std::chrono::hours(1));
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  reset_process_state();
}

std::vector<std::string> ShellApp::opened() const {
  std::ifstream in(bin_ / "opened");
  std::vector<std::string> out;
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

bool ShellApp::wait_opened(std::size_t count) const {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (opened().size() < count) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

bool ShellApp::on_main_emit_deep_link(const fw::Json& urls) {
  return app_->on_main([&] { return handle().emit(fw::deep_link_event, urls).has_value(); });
}

std::optional<fw::MenuItemModel> ShellApp::tray_item(std::string_view id) {
  host().flush();
  auto tray = host().tray("main-tray");
  if (!tray) return std::nullopt;
  for (const auto& item : tray->menu.items)
    if (item.id == id) return item;
  return std::nullopt;
}

}  // namespace qv::testing
