#pragma once
// Listeners and handlers registered with the application live as long as
// it does; they reach it through a weak reference so that they never keep
// it alive themselves.

#include "framework/app.hpp"

#include <memory>
#include <utility>

namespace lib {

// An event listener that calls f(app, event) while the application exists.
template <class F>
auto weak_listener(const fw::AppHandle& app, F f) {
  return [weak = std::weak_ptr<fw::AppCore>(app.core()), f = std::move(f)](const fw::Event& e) {
    if (auto core = weak.lock()) f(fw::AppHandle(std::move(core)), e);
  };
}

}  // namespace lib
