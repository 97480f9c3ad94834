/*
 * Exercises the shell, process and global-shortcut components on the headless TestApp, with every
 * component command granted to all pages. ShellTest puts a fake xdg-open first on PATH that writes
 * its arguments to a record file. The process tests start this same binary again, and the
 * restart_helper initializer turns that copy into the instance that restarts or just exits.
 * GlobalShortcutTest collects each handler call under a mutex and flushes the host before reading
 * them.
 */
#include "framework/global_shortcut.hpp"
#include "framework/process_component.hpp"
#include "framework/shell.hpp"
#include "platform/process.hpp"
#include "tests/support/test_app.hpp"

#include "tests/support/fixtures.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>

#include <sys/stat.h>
#include <unistd.h>

namespace {

namespace fs = std::filesystem;
namespace hk = platform::hotkey;
using qv::testing::TestApp;

// Restart helper: this binary started with QV_RESTART_RECORD set appends its
// pid to that file; the first start asks the process component to restart,
// the restarted copy finds a line already there and just exits.
const int restart_helper = [] {
  // This runs during static initialization, before any test. Without QV_RESTART_RECORD it returns
  // 0 and the binary runs its tests as usual.
  const char* record = std::getenv("QV_RESTART_RECORD");
  if (!record) return 0;
  bool first;
  {
    std::ifstream in(record);
    // A missing or empty record file marks the first start.
    first = !in.good() || in.peek() == std::ifstream::traits_type::eof();
  }
  std::ofstream(record, std::ios::app) << getpid() << "\n";
  // _Exit ends the process at once, so the restarted copy never reaches the test runner.
  if (!first) std::_Exit(0);
  // The exit code stays 1 unless the restart call is answered. A refused restart gives 2; an
  // accepted one gives the loop's exit code.
  int code = 1;
  {
    fw::Context c = qv::testing::minimal_context();
    c.permissions["plugin:process|restart"] = {fw::GrantEntry{true, {"*"}, {}}};
    TestApp app([](fw::Builder& b) { b.plugin(std::make_unique<fw::ProcessComponent>()); }, c);
    auto answer = app.page_invoke("float", "plugin:process|restart");
    code = answer.value("ok", false) ? app.wait_exit() : 2;
  }
  std::_Exit(code);
}();

// Grants each shell, process and global-shortcut command to every page through the "*" entry.
fw::Context granted_context() {
  fw::Context c = qv::testing::minimal_context();
  for (const char* cmd : {"plugin:shell|open", "plugin:process|exit", "plugin:process|restart",
                          "plugin:global-shortcut|register", "plugin:global-shortcut|unregister",
                          "plugin:global-shortcut|is_registered", "plugin:global-shortcut|unregister_all"})
    c.permissions[cmd] = {fw::GrantEntry{true, {"*"}, {}}};
  return c;
}

// Polls every 10 ms, up to 1000 times, about ten seconds in all.
bool wait_for_file(const fs::path& p) {
  for (int i = 0; i < 1000; ++i) {
    if (fs::exists(p)) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

// Reads the whole file as text; a file that cannot be opened gives an empty string.
std::string read_file(const fs::path& p) {
  std::ifstream in(p);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// ---- shell ----

class ShellTest : public ::testing::Test {
 protected:
  // The script writes to a temporary name and then renames it, so the record appears only once it
  // is complete, and wait_for_file never sees half a file.
  void SetUp() override {
    record_ = tmp_ / "opened";
    // A fake opener that records its arguments, one a line.
    fs::path opener = tmp_ / "xdg-open";
    std::ofstream(opener) << "#!/bin/sh\nprintf '%s\\n' \"$@\" > '" << record_.string() << ".tmp'\nmv '"
                          << record_.string() << ".tmp' '" << record_.string() << "'\n";
    chmod(opener.c_str(), 0755);
  }
  // Members initialize in declaration order: tmp_ makes the directory first, then on_path_ puts it
  // at the front of PATH so that the fake xdg-open is found.
  qv::testing::TempDir tmp_{"qv-shell"};
  qv::testing::PathPrepend on_path_{tmp_.path()};
  const fs::path& dir_ = tmp_.path();
  fs::path record_;
};

TEST_F(ShellTest, PageOpensAWebAddressThroughTheOpener) {
  TestApp app([](fw::Builder& b) { b.plugin(std::make_unique<fw::ShellComponent>()); }, granted_context());
  // The address contains &, ?, $( and ). It is recorded verbatim as one line, so it reached the
  // opener as one unexpanded argument.
  const std::string url = "https://quorvelin.test/auth/desktop-callback?x=1&y=$(id)";
  auto answer = app.page_invoke("float", "plugin:shell|open", {{"path", url}});
  ASSERT_TRUE(answer["ok"].get<bool>()) << answer.dump();
  EXPECT_TRUE(answer["value"].is_null());
  ASSERT_TRUE(wait_for_file(record_));
  EXPECT_EQ(read_file(record_), url + "\n");
}

TEST_F(ShellTest, OnlyWebAndMailAddressesAreOpenable) {
  // The scheme is matched without regard to case. User info, a port and a numeric host are all
  // allowed.
  const std::vector<std::string> accepted = {
      "https://example.test",       "http://example.test/a?b#c", "HTTPS://EXAMPLE.TEST/",
      "mailto:someone@example.test", "https://user@host:8443/x",  "http://127.0.0.1:8080/"};
  for (const auto& url : accepted) EXPECT_TRUE(fw::check_openable_url(url)) << url;
  // Refused: other schemes, bare paths, option-like text, an empty host, a space or newline
  // inside, mailto with nothing after it, and http without the double slash.
  const std::vector<std::string> refused = {
      "",  "file:///etc/passwd", "/usr/bin/xterm", "javascript:alert(1)", "ftp://example.test", "quorvelin://auth",
      "-e", "--help", "https://", "http:///etc/passwd", "https://:443/x", "https://exa mple.test",
      "https://example.test/\nx", "mailto:", "httpsx://example.test", "https:example.test"};
  for (const auto& url : refused) EXPECT_FALSE(fw::check_openable_url(url)) << url;
}

TEST_F(ShellTest, RefusedOrMalformedCallsRunNothing) {
  TestApp app([](fw::Builder& b) { b.plugin(std::make_unique<fw::ShellComponent>()); }, granted_context());
  struct Case {
    fw::Json args;
    std::string error;
  };
  // Bad addresses get the component's own message. A missing or mistyped path gets the framework's
  // invalid_argument_error text.
  const std::vector<Case> cases = {
      {{{"path", "file:///etc/passwd"}}, "only http, https and mailto addresses can be opened"},
      {{{"path", "/bin/sh"}}, "only http, https and mailto addresses can be opened"},
      {{{"path", "https://"}}, "the address has no host"},
      {fw::Json::object(), fw::invalid_argument_error("plugin:shell|open", "path", "missing required key")},
      {{{"path", 5}}, fw::invalid_argument_error("plugin:shell|open", "path", "expected a string")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args.dump());
    auto answer = app.page_invoke("float", "plugin:shell|open", c.args);
    EXPECT_FALSE(answer["ok"].get<bool>());
    EXPECT_EQ(answer.value("error", ""), c.error);
  }
  // A good call afterwards is the first thing the opener ever sees.
  auto answer = app.page_invoke("float", "plugin:shell|open", {{"path", "mailto:a@b.test"}});
  ASSERT_TRUE(answer["ok"].get<bool>());
  ASSERT_TRUE(wait_for_file(record_));
  EXPECT_EQ(read_file(record_), "mailto:a@b.test\n");
}

TEST_F(ShellTest, AMissingOpenerIsAClearError) {
  // ShellOptions names the program to start. A name that cannot be found fails the call with a
  // message that names that program.
  TestApp app([](fw::Builder& b) { b.plugin(std::make_unique<fw::ShellComponent>(fw::ShellOptions{"qv-no-opener"})); },
              granted_context());
  auto answer = app.page_invoke("float", "plugin:shell|open", {{"path", "https://example.test"}});
  EXPECT_FALSE(answer["ok"].get<bool>());
  EXPECT_EQ(answer.value("error", ""), "failed to open the address: could not start qv-no-opener: program not found");
}

// ---- process ----

TEST(ProcessComponent, ExitEndsTheLoopWithTheCode) {
  TestApp app([](fw::Builder& b) { b.plugin(std::make_unique<fw::ProcessComponent>()); }, granted_context());
  // The answer comes back ok before the loop ends, and wait_exit then returns the requested code
  // 7.
  auto answer = app.page_invoke("float", "plugin:process|exit", {{"code", 7}});
  EXPECT_TRUE(answer["ok"].get<bool>()) << answer.dump();
  EXPECT_EQ(app.wait_exit(), 7);
}

TEST(ProcessComponent, BadExitCodesAreRefusedAndTheLoopGoesOn) {
  TestApp app([](fw::Builder& b) { b.plugin(std::make_unique<fw::ProcessComponent>()); }, granted_context());
  // A string, a fraction, null and 2^40 are each refused, and the error mentions the code
  // argument.
  for (fw::Json code : {fw::Json("0"), fw::Json(1.5), fw::Json(nullptr), fw::Json(int64_t(1) << 40)}) {
    auto answer = app.page_invoke("float", "plugin:process|exit", {{"code", code}});
    EXPECT_FALSE(answer["ok"].get<bool>()) << code.dump();
    EXPECT_NE(answer.value("error", "").find("code"), std::string::npos) << answer.dump();
  }
  // Still running: main-thread work is done.
  EXPECT_EQ(app.on_main([] { return 42; }), 42);
  EXPECT_EQ(app.stop(0), 0);
}

TEST(ProcessComponent, RestartStartsANewInstanceAndExits) {
  // mkdtemp replaces the X characters in place, so tmpl becomes the directory's path.
  char tmpl[] = "/tmp/qv-restart-XXXXXX";
  ASSERT_NE(mkdtemp(tmpl), nullptr);
  fs::path record = fs::path(tmpl) / "starts";
  setenv("QV_RESTART_RECORD", record.c_str(), 1);
  // Starts this same binary through /proc/self/exe with QV_RESTART_RECORD set, so restart_helper
  // takes over in it. The variable is unset afterwards so that later children do not inherit it.
  auto first = platform::process::run("/proc/self/exe", {});
  unsetenv("QV_RESTART_RECORD");
  ASSERT_TRUE(first) << first.error().message;
  // Exit code 0 means the first copy's restart call was answered and its loop ended with code 0.
  EXPECT_EQ(first->exit_code, 0) << first->stderr_bytes;
  // The restarted copy writes the second line.
  std::vector<std::string> lines;
  // The restarted copy can still be running when the first one exits, so the record is polled for
  // its second line for about ten seconds.
  for (int i = 0; i < 1000; ++i) {
    lines.clear();
    std::ifstream in(record);
    for (std::string l; std::getline(in, l);) lines.push_back(l);
    if (lines.size() >= 2) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_EQ(lines.size(), 2u);
  // Two different pids show that a second process wrote the second line.
  EXPECT_NE(lines[0], lines[1]);
  fs::remove_all(tmpl);
}

// ---- global shortcut ----

struct Fired {
  std::string text;
  fw::ShortcutState state;
  bool on_main;
};

class GlobalShortcutTest : public ::testing::Test {
 protected:
  // The handler records the shortcut's formatted text, the state and whether it ran on the main
  // thread, under mu_ because it may run on another thread than the test.
  void SetUp() override {
    app_ = std::make_unique<TestApp>(
        [this](fw::Builder& b) {
          b.plugin(std::make_unique<fw::GlobalShortcutComponent>(
              [this](fw::AppHandle app, const hk::Shortcut& s, fw::ShortcutState state) {
                std::lock_guard l(mu_);
                fired_.push_back({hk::format(s), state, app.on_main_thread()});
              }));
        },
        granted_context());
  }
  // Looks the component up by the name "global-shortcut" and casts it, which assumes that is the
  // type registered under that name.
  fw::GlobalShortcutComponent& component() {
    return *static_cast<fw::GlobalShortcutComponent*>(app_->handle().component("global-shortcut"));
  }
  // Flushes first so that queued handler calls have run, then returns a copy taken under the lock.
  std::vector<Fired> fired() {
    app_->host().flush();
    std::lock_guard l(mu_);
    return fired_;
  }
  std::unique_ptr<TestApp> app_;
  std::mutex mu_;
  std::vector<Fired> fired_;
};

TEST_F(GlobalShortcutTest, PressAndReleaseReachTheOneHandlerOnTheMainThread) {
  // Registration runs on the main thread. CmdOrCtrl resolves to control on this host, as the
  // expected modifiers show.
  auto ok = app_->on_main([&] { return component().register_text(app_->handle(), "CmdOrCtrl+Shift+M"); });
  ASSERT_TRUE(ok) << ok.error().message();
  const hk::Shortcut expected{hk::modifier::control | hk::modifier::shift, hk::Key::M};
  // The host keeps one grab per shortcut id, holding the modifier mask and the key code.
  auto grabbed = app_->host().shortcuts();
  ASSERT_EQ(grabbed.count(expected.id()), 1u);
  EXPECT_EQ(grabbed[expected.id()].modifiers, expected.modifiers);
  EXPECT_EQ(grabbed[expected.id()].key, uint32_t(hk::Key::M));

  app_->host().fire_shortcut(expected.id(), fw::ShortcutState::Pressed);
  app_->host().fire_shortcut(expected.id(), fw::ShortcutState::Released);
  auto f = fired();
  ASSERT_EQ(f.size(), 2u);
  // The text is the formatted shortcut, so CmdOrCtrl comes back as Ctrl.
  EXPECT_EQ(f[0].text, "Ctrl+Shift+M");
  EXPECT_EQ(f[0].state, fw::ShortcutState::Pressed);
  EXPECT_EQ(f[1].state, fw::ShortcutState::Released);
  EXPECT_TRUE(f[0].on_main && f[1].on_main);
}

TEST_F(GlobalShortcutTest, PageRegistersAndUnregisters) {
  auto answer = app_->page_invoke("float", "plugin:global-shortcut|register", {{"shortcut", "Alt+Space"}});
  ASSERT_TRUE(answer["ok"].get<bool>()) << answer.dump();
  const uint32_t id = hk::parse("Alt+Space")->id();
  EXPECT_EQ(app_->host().shortcuts().count(id), 1u);
  // The check ignores case: alt+SPACE finds the Alt+Space registration.
  EXPECT_TRUE(app_->page_invoke("float", "plugin:global-shortcut|is_registered", {{"shortcut", "alt+SPACE"}})["value"].get<bool>());

  // A second registration of the same shortcut, however spelled, is refused.
  answer = app_->page_invoke("float", "plugin:global-shortcut|register", {{"shortcut", "Option+space"}});
  EXPECT_FALSE(answer["ok"].get<bool>());
  EXPECT_EQ(answer.value("error", ""), "shortcut Alt+Space is already registered");

  answer = app_->page_invoke("float", "plugin:global-shortcut|unregister", {{"shortcut", "Alt+Space"}});
  ASSERT_TRUE(answer["ok"].get<bool>()) << answer.dump();
  EXPECT_EQ(app_->host().shortcuts().count(id), 0u);
  // A late event of the unregistered shortcut goes nowhere.
  app_->host().fire_shortcut(id, fw::ShortcutState::Pressed);
  EXPECT_TRUE(fired().empty());
}

TEST_F(GlobalShortcutTest, BadShortcutsAreRefusedWithTheirReason) {
  struct Case {
    std::string command;
    std::string shortcut;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"plugin:global-shortcut|register", "Ctrl+Nope", "unknown key \"Nope\" in shortcut \"Ctrl+Nope\""},
      {"plugin:global-shortcut|register", "Ctrl+Shift", "shortcut \"Ctrl+Shift\" has no key"},
      {"plugin:global-shortcut|unregister", "Ctrl+K", "shortcut Ctrl+K is not registered"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.shortcut);
    auto answer = app_->page_invoke("float", c.command, {{"shortcut", c.shortcut}});
    EXPECT_FALSE(answer["ok"].get<bool>());
    EXPECT_EQ(answer.value("error", ""), c.error);
  }
  // None of the failed calls left a grab on the host.
  EXPECT_TRUE(app_->host().shortcuts().empty());
}

TEST_F(GlobalShortcutTest, OnlyRegisteredShortcutsReachTheHandler) {
  ASSERT_TRUE(app_->on_main([&] { return component().register_text(app_->handle(), "F9"); }));
  // Modifiers are part of the id, so Ctrl+F9 matches no registration and only the plain F9 press
  // arrives.
  app_->host().fire_shortcut(hk::parse("Ctrl+F9")->id(), fw::ShortcutState::Pressed);
  app_->host().fire_shortcut(hk::parse("F9")->id(), fw::ShortcutState::Pressed);
  auto f = fired();
  ASSERT_EQ(f.size(), 1u);
  EXPECT_EQ(f[0].text, "F9");
}

TEST_F(GlobalShortcutTest, UnregisterAllReleasesEveryGrab) {
  app_->on_main([&] {
    ASSERT_TRUE(component().register_text(app_->handle(), "Ctrl+1"));
    ASSERT_TRUE(component().register_text(app_->handle(), "Ctrl+2"));
  });
  auto answer = app_->page_invoke("float", "plugin:global-shortcut|unregister_all");
  ASSERT_TRUE(answer["ok"].get<bool>());
  // unregister_all releases both the host's grabs and the component's own list.
  EXPECT_TRUE(app_->host().shortcuts().empty());
  EXPECT_TRUE(component().registered().empty());
}

}  // namespace
