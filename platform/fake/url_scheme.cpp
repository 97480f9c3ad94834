/*
 * Stands in for registering a link scheme handler: each call is recorded in one process-wide
 * State, guarded by its mutex, and can be made to fail on request. reset, set_failing and
 * registrations read or change that same State.
 */
#include "platform/fake/url_scheme_fake.hpp"

#include <mutex>

namespace platform::url_scheme {

namespace {

struct State {
  std::mutex mu;
  bool failing = false;
  std::vector<fake::Registration> calls;
};

State& state() {
  static State s;
  return s;
}

}  // namespace

qv::Result<void> register_handler(std::string_view scheme, std::string_view app_name,
                                  const std::filesystem::path& executable, const std::filesystem::path&) {
  auto& s = state();
  std::lock_guard lock(s.mu);
  // The call is recorded before the failure check, so failed attempts appear in registrations()
  // too.
  s.calls.push_back({std::string(scheme), std::string(app_name), executable});
  if (s.failing) return qv::fail("The link handler could not be registered");
  return {};
}

namespace fake {

void reset() {
  auto& s = state();
  std::lock_guard lock(s.mu);
  s.failing = false;
  s.calls.clear();
}

void set_failing(bool failing) {
  auto& s = state();
  std::lock_guard lock(s.mu);
  s.failing = failing;
}

std::vector<Registration> registrations() {
  auto& s = state();
  std::lock_guard lock(s.mu);
  return s.calls;
}

}  // namespace fake

}  // namespace platform::url_scheme
