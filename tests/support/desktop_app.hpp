#pragma once
// The real `quorvelin` executable on a private desktop of its own, as a
// person's session would hold it: Xvfb with a compositing manager and a
// session bus (DesktopSession), PulseAudio whose null sink "vmic" is the
// microphone (its monitor the default source), a Secret Service, a
// StatusNotifier watcher for the tray, the loopback product service, and a
// browser of the test's own (it only notes the pages it is asked to open).
// The settings file points the application at the service; a token, when
// given, is in the keyring with its marker before the start.

#include "src/config.hpp"
#include "tests/support/desktop_session.hpp"
#include "tests/support/fixtures.hpp"
#include "tests/support/product_service.hpp"
#include "tests/support/pulse_server.hpp"
#include "tests/support/secret_service.hpp"
#include "tests/support/status_notifier.hpp"

#include <sys/types.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace qv::testing {

// A sign-in token as the product's web site issues it (a JWT valid until 2100).
inline constexpr const char* kSignInToken =
    "eyJhbGciOiJIUzI1NiIsInR5cCI6IkpXVCJ9.eyJzdWIiOiJwZXJzb24tMSIsImV4cCI6NDEwMjQ0NDgwMH0.c2lnbmF0dXJl";

class DesktopApp {
 public:
  struct Options {
    config::Settings settings;           // api_url is set to the service's
    std::optional<std::string> token;    // signed in with this token when set
    // Preloads the tests' page evaluator into the executable, for `evaluate`.
    bool page_evaluator = false;
  };
  explicit DesktopApp(Options options);
  ~DesktopApp();  // ends the application (if running) and the desktop
  DesktopApp(const DesktopApp&) = delete;
  DesktopApp& operator=(const DesktopApp&) = delete;

  // Empty when the whole desktop is up; else what is missing.
  const std::string& error() const { return error_; }

  // Starts the executable and waits until its float and island pages have
  // loaded (the set-up routine has run by then); false, with its standard
  // error in `stderr_text()`, when it does not come up.
  bool start();
  // SIGTERM, then the exit status (nullopt: it did not end in 60 s, killed).
  std::optional<int> stop();
  pid_t pid() const { return pid_; }
  std::string stderr_text() const;

  // Runs `script` in the page of the window labelled `label` as a script of
  // that page would run (the page evaluator must be preloaded) and returns
  // its value as JSON text ("undefined" when it has none), or a text
  // beginning "error: ".
  std::string evaluate(const std::string& label, const std::string& script);

  ProductService& service() { return service_; }
  const std::filesystem::path& home() const { return desktop_.home(); }
  std::vector<std::string> browser_opened() const;  // the URLs, in order

  // The tray's menu as the panel reads it; empty until the item registered.
  std::vector<PanelItem> tray_menu();
  std::optional<PanelItem> tray_item(const std::string& label_prefix);
  // Clicks the item labelled `label` as a panel does (over D-Bus, whatever
  // its enabled state); false when there is no such item.
  bool click_tray(const std::string& label);
  // Waits until an item whose label is `label` shows up.
  bool wait_tray_label(const std::string& label, std::chrono::milliseconds limit = std::chrono::seconds(30));

  // Speech into the microphone: espeak-ng's voice played into "vmic";
  // returns once it has been played.
  bool speak(const std::string& text);
  // The CLIPBOARD as `target`, read by xclip.
  std::string clipboard(const std::string& target = "UTF8_STRING");

  // The float window's X id and position on the screen.
  struct Window {
    std::string id;
    int x = 0, y = 0, width = 0, height = 0;
  };
  std::optional<Window> window(const std::string& title, int width, int height);

 private:
  PulseServer pulse_;
  std::optional<EnvVar> pulse_env_;
  DesktopSession desktop_;
  std::unique_ptr<SecretService> secrets_;
  std::unique_ptr<Watcher> watcher_;
  ProductService service_;
  TempDir scratch_{"qv-desktop-app"};
  std::unique_ptr<EnvVar> browser_env_;
  GDBusConnection* bus_ = nullptr;
  bool page_evaluator_ = false;
  int evaluations_ = 0;
  std::string error_;
  pid_t pid_ = -1;
};

}  // namespace qv::testing
