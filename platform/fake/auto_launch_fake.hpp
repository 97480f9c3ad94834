#pragma once
// Test control of the in-memory launch-at-login helper (platform/fake).

#include "platform/auto_launch.hpp"

#include <map>
#include <string>

namespace platform::auto_launch::fake {

struct Failures {
  bool build = false;
  bool enable = false;
  bool disable = false;
};

// any thread. Nothing installed, no failures.
void reset();
void set_failures(Failures failures);
// Installed entries: application name -> executable path.
std::map<std::string, std::string> installed();
// How often enable was called since reset().
int enable_calls();

}  // namespace platform::auto_launch::fake
