/*
 * Fixtures that change process state for one scope and put it back when they are destroyed: a
 * temporary directory, HOME, PATH and single variables, each saved in the constructor first. Also
 * a per-frame loudness of a sample vector, and this process's threads counted by name from /proc.
 */
#include "tests/support/fixtures.hpp"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <fstream>
#include <stdexcept>
#include <thread>

namespace qv::testing {

TempDir::TempDir(const std::string& prefix) {
  std::string tmpl = "/tmp/" + prefix + "-XXXXXX";
  // mkdtemp fills in the six X characters in the string's own buffer, and that filled-in name is
  // what gets kept as the path.
  if (!mkdtemp(tmpl.data())) throw std::runtime_error("cannot make a temporary directory");
  path_ = tmpl;
}

TempDir::~TempDir() {
  std::error_code ec;
  // A test may have taken its own rights away to provoke a failure.
  std::filesystem::permissions(path_, std::filesystem::perms::owner_all, std::filesystem::perm_options::add, ec);
  std::filesystem::remove_all(path_, ec);
}

namespace {
std::optional<std::string> env(const char* name) {
  const char* v = std::getenv(name);
  return v ? std::optional<std::string>(v) : std::nullopt;
}
void restore(const char* name, const std::optional<std::string>& value) {
  if (value)
    setenv(name, value->c_str(), 1);
  else
    unsetenv(name);
}
}  // namespace

PrivateHome::PrivateHome(const std::string& prefix)
    : dir_(prefix), old_home_(env("HOME")), old_xdg_(env("XDG_DATA_HOME")) {
  setenv("HOME", dir_.path().c_str(), 1);
  unsetenv("XDG_DATA_HOME");
}

PrivateHome::~PrivateHome() {
  restore("HOME", old_home_);
  restore("XDG_DATA_HOME", old_xdg_);
}

PathPrepend::PathPrepend(const std::filesystem::path& dir) {
  const char* path = std::getenv("PATH");
  old_ = path ? path : "";
  setenv("PATH", (dir.string() + ":" + old_).c_str(), 1);
}

PathPrepend::~PathPrepend() { setenv("PATH", old_.c_str(), 1); }

EnvVar::EnvVar(const char* name, const std::optional<std::string>& value) : name_(name) {
  // An unset variable leaves old_ empty, so the destructor unsets it again.
  if (const char* old = std::getenv(name)) old_ = old;
  if (value)
    setenv(name, value->c_str(), 1);
  else
    unsetenv(name);
}

EnvVar::~EnvVar() {
  if (old_)
    setenv(name_, old_->c_str(), 1);
  else
    unsetenv(name_);
}

std::vector<float> envelope(const std::vector<float>& x, std::size_t frame) {
  std::vector<float> e;
  // Only whole frames count. With 10 samples and a frame of 4 there are two values, and samples 8
  // and 9 are dropped.
  for (std::size_t at = 0; at + frame <= x.size(); at += frame) {
    double s = 0;
    for (std::size_t i = at; i < at + frame; ++i) s += double(x[i]) * x[i];
    e.push_back(float(std::sqrt(s / double(frame))));
  }
  return e;
}

std::vector<ThreadInfo> threads() {
  std::vector<ThreadInfo> out;
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/task", ec)) {
    std::ifstream comm(entry.path() / "comm");
    ThreadInfo t;
    // A thread that ended meanwhile has no name left to read.
    if (!std::getline(comm, t.name)) continue;
    t.id = std::strtol(entry.path().filename().c_str(), nullptr, 10);
    out.push_back(std::move(t));
  }
  return out;
}

std::size_t threads_named(const std::string& name) {
  auto all = threads();
  return static_cast<std::size_t>(std::count_if(all.begin(), all.end(), [&](const ThreadInfo& t) { return t.name == name; }));
}

bool wait_threads_named(const std::string& name, std::size_t count, std::chrono::milliseconds limit) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  // Polls each millisecond. The count is checked before the deadline, so even a zero limit gets
  // one look.
  while (threads_named(name) > count) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

}  // namespace qv::testing
