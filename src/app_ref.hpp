#pragma once
// Listeners and handlers registered with the application live as long as
// it does; they reach it through a weak reference so that they never keep
// it alive themselves.

#include "framework/app.hpp"

#include <memory>
#include <optional>
#include <utility>

namespace lib {

// The application, reached only while it exists.
class WeakApp {
 public:
  WeakApp() = default;
  explicit WeakApp(const fw::AppHandle& app) : core_(app.core()) {}
  // any thread: a handle for the moment of a use, or nothing once it has gone.
  std::optional<fw::AppHandle> lock() const {
    auto core = core_.lock();
    if (!core) return std::nullopt;
    return fw::AppHandle(std::move(core));
  }

 private:
  std::weak_ptr<fw::AppCore> core_;
};

// An event listener that calls f(app, event) while the application exists.
template <class F>
auto weak_listener(const fw::AppHandle& app, F f) {
  return [weak = WeakApp(app), f = std::move(f)](const fw::Event& e) {
    if (auto app = weak.lock()) f(std::move(*app), e);
  };
}

}  // namespace lib
