#include "tests/support/desktop_app.hpp"

#include "platform/process.hpp"
#include "src/auth.hpp"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fmt/format.h>

#include <fstream>
#include <map>
#include <sstream>

namespace qv::testing {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

// A missing file yields an empty string, so readers treat "nothing yet" and "no file" alike.
std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// The executable flag sets the permissions to owner read, write and execute only, replacing the
// default bits.
void write_file(const fs::path& p, const std::string& text, bool executable = false) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << text;
  if (executable) fs::permissions(p, fs::perms::owner_all);
}

}  // namespace

DesktopApp::DesktopApp(Options options) {
  if (!pulse_.ready()) {
    error_ = "the PulseAudio server did not start";
    return;
  }
  // The application and our players find the sound server by its socket,
  // whatever HOME and runtime folder the desktop gives them.
  pulse_env_.emplace("PULSE_SERVER", "unix:" + (pulse_.dir() / "run" / "pulse" / "native").string());
  if (!desktop_.error().empty()) {
    error_ = desktop_.error();
    return;
  }
  // The desktop session has its own runtime folder now; PulseAudio's stays.
  secrets_ = std::make_unique<SecretService>();
  if (!secrets_->error().empty()) {
    error_ = secrets_->error();
    return;
  }
  watcher_ = std::make_unique<Watcher>();
  if (!watcher_->owned()) {
    error_ = "the StatusNotifier watcher could not take its name";
    return;
  }
  bus_ = session_bus_connection();

  // A browser of our own: pages the application opens are noted, never
  // fetched. xdg-open finds it as the handler of web links.
  const fs::path bin = scratch_ / "bin";
  // The script appends each argument as its own line to the "opened" file, which browser_opened
  // splits back into entries.
  write_file(bin / "qv-browser", fmt::format("#!/bin/sh\nprintf '%s\\n' \"$@\" >> '{}'\n", (scratch_ / "opened").string()),
             true);
  const char* data = std::getenv("XDG_DATA_HOME");
  const char* conf = std::getenv("XDG_CONFIG_HOME");
  // The desktop entry and mimeapps.list make this script the default handler for http and https
  // links under the session's XDG folders.
  write_file(fs::path(data) / "applications" / "qv-test-browser.desktop",
             fmt::format("[Desktop Entry]\nType=Application\nName=Test Browser\nExec={} %u\n"
                         "MimeType=x-scheme-handler/http;x-scheme-handler/https;\nNoDisplay=true\n",
                         (bin / "qv-browser").string()));
  write_file(fs::path(conf) / "mimeapps.list",
             "[Default Applications]\nx-scheme-handler/http=qv-test-browser.desktop\n"
             "x-scheme-handler/https=qv-test-browser.desktop\n");
  // BROWSER is also set, for openers that consult it instead of the MIME defaults, and stays set
  // while EnvVar lives.
  browser_env_ = std::make_unique<EnvVar>("BROWSER", (bin / "qv-browser").string());

  page_evaluator_ = options.page_evaluator;
  // Any api_url given in options is replaced, so the application always talks to the test service.
  options.settings.api_url = service_.url();
  if (auto saved = config::save_settings(options.settings); !saved) {
    error_ = "the settings file could not be written: " + saved.error().message();
    return;
  }
  if (options.token) {
    // Stored by another client of the Secret Service, as an earlier run of
    // the application would have left it, with the marker beside the settings.
    platform::process::RunOptions input;
    // The token goes in on stdin, and the marker file is written only after the store succeeds.
    input.stdin_bytes = *options.token;
    auto stored = platform::process::run(
        "secret-tool", {"store", "--label=Quorvelin", "xdg:schema", "org.freedesktop.Secret.Generic", "service", "com.quorvelin.desktop", "account", "jwt_token"}, input);
    auto marker = auth::auth_marker_path();
    if (!stored || !stored->success() || !marker) {
      error_ = "the token could not be stored";
      return;
    }
    write_file(*marker, "");
  }
}

// The bus connection is released only after the child has been stopped.
DesktopApp::~DesktopApp() {
  if (pid_ > 0) (void)stop();
  if (bus_) g_object_unref(bus_);
}

bool DesktopApp::start() {
  // The page-load trace makes the application write the "page of ... loaded" lines that the wait
  // below looks for.
  std::map<std::string, std::string> env{{"QV_TRACE_PAGE_LOADS", "1"}};
  if (page_evaluator_) {
    fs::create_directories(scratch_ / "eval");
    // The evaluator library is preloaded only when requested, and it is given the folder where
    // evaluate drops requests.
    env["LD_PRELOAD"] = QV_PAGE_EVALUATOR_LIB;
    env["QV_PAGE_EVAL_DIR"] = (scratch_ / "eval").string();
  }
  pid_ = spawn_child({QV_QUORVELIN_EXE}, env, scratch_ / "quorvelin.err");
  if (pid_ <= 0) return false;
  // start returns false if the spawn fails or if both pages have not reported loading within 90 s.
  return wait_for([&] {
    const std::string text = stderr_text();
    return text.find("page of float loaded") != std::string::npos &&
           text.find("page of island loaded") != std::string::npos;
  }, 90s);
}

std::optional<int> DesktopApp::stop() {
  if (pid_ <= 0) return std::nullopt;
  ::kill(pid_, SIGTERM);
  // SIGTERM gets up to 60 s; after that the child is killed and reaped, and nullopt is returned in
  // place of a status.
  auto status = wait_child(pid_, 60s);
  if (!status) {
    ::kill(pid_, SIGKILL);
    int ignored;
    ::waitpid(pid_, &ignored, 0);
  }
  // Resetting pid_ keeps the destructor and later calls from signalling a process that is gone.
  pid_ = -1;
  return status;
}

std::string DesktopApp::stderr_text() const { return read_file(scratch_ / "quorvelin.err"); }

std::string DesktopApp::evaluate(const std::string& label, const std::string& script) {
  if (!page_evaluator_) return "error: the page evaluator is not loaded";
  const fs::path dir = scratch_ / "eval";
  const std::string name = std::to_string(++evaluations_);
  // The request is written under a temporary name and then renamed, so the evaluator never sees a
  // partial file; the first line is the page label and the rest is the script.
  write_file(dir / (name + ".tmp"), label + "\n" + script);
  fs::rename(dir / (name + ".tmp"), dir / (name + ".js"));
  // The answer uses the same counter number, so concurrent requests do not mix up their replies.
  const fs::path answer = dir / (name + ".json");
  if (!wait_for([&] { return fs::exists(answer); }, 30s)) return "error: no answer from the page within 30 s";
  return read_file(answer);
}

std::vector<std::string> DesktopApp::browser_opened() const {
  std::vector<std::string> out;
  std::istringstream lines(read_file(scratch_ / "opened"));
  for (std::string line; std::getline(lines, line);) out.push_back(line);
  return out;
}

std::vector<PanelItem> DesktopApp::tray_menu() {
  auto item = watcher_ ? watcher_->item() : std::nullopt;
  // Any missing piece, whether the watcher, its item, the bus or the menu path, gives an empty
  // menu instead of an error.
  if (!item || !bus_) return {};
  const std::string menu = menu_path(bus_, item->first, item->second);
  if (menu.empty()) return {};
  return read_menu(bus_, item->first, menu);
}

// Matching on a prefix finds items whose label ends with changing text, such as the auto_paste
// state.
std::optional<PanelItem> DesktopApp::tray_item(const std::string& label_prefix) {
  for (auto& i : tray_menu())
    if (i.label.starts_with(label_prefix)) return i;
  return std::nullopt;
}

bool DesktopApp::click_tray(const std::string& label) {
  auto item = watcher_ ? watcher_->item() : std::nullopt;
  if (!item || !bus_) return false;
  const std::string menu = menu_path(bus_, item->first, item->second);
  for (const auto& i : read_menu(bus_, item->first, menu)) {
    // Only an exact label match is clicked, and the click goes by the item's id.
    if (i.label != label) continue;
    click_item(bus_, item->first, menu, i.id);
    return true;
  }
  return false;
}

bool DesktopApp::wait_tray_label(const std::string& label, std::chrono::milliseconds limit) {
  return wait_for([&] {
    for (const auto& i : tray_menu())
      if (i.label == label) return true;
    return false;
  }, limit);
}

bool DesktopApp::speak(const std::string& text) {
  const fs::path wav = scratch_ / "speech.wav";
  // Fails if either speech synthesis or playback into the vmic device returns a non-zero status.
  if (run_tool("espeak-ng", {"-w", wav.string(), "--", text}).status != 0) return false;
  return run_tool("paplay", {"--device=vmic", wav.string()}).status == 0;
}

std::string DesktopApp::clipboard(const std::string& target) {
  return run_tool("xclip", {"-o", "-selection", "clipboard", "-t", target}).out;
}

std::optional<DesktopApp::Window> DesktopApp::window(const std::string& title, int width, int height) {
  // The anchors make the title match exactly; windows sharing that title are told apart by size.
  auto found = run_tool("xdotool", {"search", "--name", "^" + title + "$"});
  std::istringstream ids(found.out);
  for (std::string id; ids >> id;) {
    auto geo = run_tool("xdotool", {"getwindowgeometry", "--shell", id});
    Window w;
    w.id = id;
    std::istringstream lines(geo.out);
    for (std::string line; std::getline(lines, line);) {
      auto eq = line.find('=');
      if (eq == std::string::npos) continue;
      const std::string key = line.substr(0, eq);
      // atoi yields 0 for a value that is not a number.
      const int value = std::atoi(line.c_str() + eq + 1);
      if (key == "X") w.x = value;
      if (key == "Y") w.y = value;
      if (key == "WIDTH") w.width = value;
      if (key == "HEIGHT") w.height = value;
    }
    // The first window whose width and height both match is returned; position does not count.
    if (w.width == width && w.height == height) return w;
  }
  return std::nullopt;
}

}  // namespace qv::testing
