#include "tests/support/fixtures.hpp"

#include <cmath>
#include <cstdlib>
#include <stdexcept>

namespace qv::testing {

TempDir::TempDir(const std::string& prefix) {
  std::string tmpl = "/tmp/" + prefix + "-XXXXXX";
  if (!mkdtemp(tmpl.data())) throw std::runtime_error("cannot make a temporary directory");
  path_ = tmpl;
}

TempDir::~TempDir() {
  std::error_code ec;
  std::filesystem::remove_all(path_, ec);
}

PathPrepend::PathPrepend(const std::filesystem::path& dir) {
  const char* path = std::getenv("PATH");
  old_ = path ? path : "";
  setenv("PATH", (dir.string() + ":" + old_).c_str(), 1);
}

PathPrepend::~PathPrepend() { setenv("PATH", old_.c_str(), 1); }

std::vector<float> envelope(const std::vector<float>& x, std::size_t frame) {
  std::vector<float> e;
  for (std::size_t at = 0; at + frame <= x.size(); at += frame) {
    double s = 0;
    for (std::size_t i = at; i < at + frame; ++i) s += double(x[i]) * x[i];
    e.push_back(float(std::sqrt(s / double(frame))));
  }
  return e;
}

}  // namespace qv::testing
