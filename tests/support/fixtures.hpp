#pragma once
// Small fixtures shared by tests: a private temporary directory, a directory
// put first on PATH (for fake executables), a signal's loudness contour, and
// this process's threads by name.

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace qv::testing {

// A fresh directory under /tmp, removed with everything in it at the end.
class TempDir {
 public:
  explicit TempDir(const std::string& prefix = "qv-test");
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path operator/(const std::string& name) const { return path_ / name; }

 private:
  std::filesystem::path path_;
};

// Puts `dir` first on PATH for its lifetime, then restores PATH.
class PathPrepend {
 public:
  explicit PathPrepend(const std::filesystem::path& dir);
  ~PathPrepend();
  PathPrepend(const PathPrepend&) = delete;
  PathPrepend& operator=(const PathPrepend&) = delete;

 private:
  std::string old_;
};

// Sets (or, given nullopt, unsets) an environment variable for its
// lifetime, then puts back the old value (or unsets it when there was none).
class EnvVar {
 public:
  EnvVar(const char* name, const std::optional<std::string>& value);
  ~EnvVar();
  EnvVar(const EnvVar&) = delete;
  EnvVar& operator=(const EnvVar&) = delete;

 private:
  const char* name_;
  std::optional<std::string> old_;
};

// A TempDir that is HOME for its lifetime (XDG_DATA_HOME unset), so the
// settings folder and the sign-in marker land in it. Restores both after.
class PrivateHome {
 public:
  explicit PrivateHome(const std::string& prefix = "qv-home");
  ~PrivateHome();
  PrivateHome(const PrivateHome&) = delete;
  PrivateHome& operator=(const PrivateHome&) = delete;
  const std::filesystem::path& path() const { return dir_.path(); }
  std::string str() const { return dir_.path().string(); }

 private:
  TempDir dir_;
  std::optional<std::string> old_home_, old_xdg_;
};

// Root mean square of each `frame` samples.
std::vector<float> envelope(const std::vector<float>& samples, std::size_t frame);

// This process's threads: id and name (at most 15 bytes, as the system
// keeps it).
struct ThreadInfo {
  long id = 0;
  std::string name;
};
std::vector<ThreadInfo> threads();
std::size_t threads_named(const std::string& name);
// Waits (at most `limit`) until at most `count` threads are named `name`:
// for a thread that was told to end and is on its way out.
bool wait_threads_named(const std::string& name, std::size_t count,
                        std::chrono::milliseconds limit = std::chrono::seconds(10));

}  // namespace qv::testing
