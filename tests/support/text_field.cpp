/*
 * Drives an external text-field program, which is spawned with a working directory and initial
 * text and given the focus through xdotool. It is observed only through the files it writes in
 * that directory: "ready", "text" and "keys". Every wait polls through wait_for and runs the
 * optional pump callback on each round.
 */
#include "tests/support/text_field.hpp"

#include "platform/process.hpp"
#include "tests/support/desktop_session.hpp"

#include <signal.h>

#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

namespace qv::testing {

namespace fs = std::filesystem;

namespace {

std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

}  // namespace

TextFieldApp::TextFieldApp(const fs::path& dir, const std::string& selected_text, std::function<void()> pump)
    : dir_(dir), pump_(std::move(pump)) {
  auto pid = platform::process::spawn_detached(QV_TEXT_FIELD_EXE, {dir.string(), selected_text});
  if (!pid) throw std::runtime_error("cannot start the text field");
  pid_ = *pid;
  // Construction fails unless the window has the focus and has written its ready file.
  if (!focus()) throw std::runtime_error("the text field could not be focused");
}

TextFieldApp::~TextFieldApp() {
  // Only a started process is signalled; the wait polls kill(pid, 0) until it reports the process
  // gone, for up to 10 s.
  if (pid_ > 0) {
    // The process layer's reaper thread collects it; wait until it has gone.
    ::kill(pid_, SIGTERM);
    (void)wait_for([&] { return ::kill(pid_, 0) != 0; }, std::chrono::seconds(10));
  }
}

bool TextFieldApp::focus() {
  // Removed first, so a file left by an earlier focus cannot end the wait below.
  fs::remove(dir_ / "ready");
  // No window manager gives the focus on these displays: xdotool does, as one would.
  auto focused = platform::process::run(
      "timeout", {"20", "xdotool", "search", "--sync", "--name", "^qv-text-field$", "windowfocus", "--sync"});
  // timeout bounds xdotool to 20 s; --sync waits for a window named exactly qv-text-field, then
  // for the focus to land on it.
  if (!focused || !focused->success()) return false;
  return wait_for([&] {
    if (pump_) pump_();
    return fs::exists(dir_ / "ready");
  });
}

std::string TextFieldApp::text() const { return read_file(dir_ / "text"); }

bool TextFieldApp::wait_text(const std::string& expected, std::chrono::milliseconds limit) const {
  return wait_for([&] {
    if (pump_) pump_();
    return text() == expected;
  }, limit);
}

std::vector<TextFieldApp::Key> TextFieldApp::keys() const {
  std::vector<Key> out;
  std::istringstream lines(read_file(dir_ / "keys"));
  Key k;
  while (lines >> k.name >> k.state >> k.monotonic_ns) out.push_back(k);
  return out;
}

}  // namespace qv::testing
