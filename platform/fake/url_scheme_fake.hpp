#pragma once
// Test control of the fake scheme registration (platform/fake): every call
// is recorded; it can be made to fail.

#include "platform/url_scheme.hpp"

#include <vector>

namespace platform::url_scheme::fake {

struct Registration {
  std::string scheme;
  std::string app_name;
  std::filesystem::path executable;  // as given (empty: the running one)
  bool operator==(const Registration&) const = default;
};

// any thread. Nothing recorded, no failure.
void reset();
void set_failing(bool failing);
// any thread. Every call since reset(), in order.
std::vector<Registration> registrations();

}  // namespace platform::url_scheme::fake
