#pragma once
// The set-up routine: called once by the framework when the event loop is
// ready and the definition's windows exist. It turns the bare application
// into the menu-bar dictation tool, step by step; only a tray menu that
// cannot be made stops start-up, every other failure is one line on
// standard error and set-up goes on.

#include "base/clock.hpp"
#include "framework/app.hpp"

namespace lib {

struct SetupOptions {
  qv::Clock* clock = nullptr;          // monitor-follow's clock; the monotonic one when null
  qv::Clock* grammar_clock = nullptr;  // the grammar monitor's; the monotonic one when null
};

// main thread
qv::Result<void> setup(fw::AppHandle app, const SetupOptions& options = {});

}  // namespace lib
