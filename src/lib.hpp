#pragma once
// Start-up: assembles the application object and hands the main thread to
// the framework's event loop.

#include "framework/app.hpp"
#include "framework/deep_link.hpp"

#include <functional>
#include <memory>

namespace lib {

// What `run` can be given instead of the defaults (tests use these).
struct RunOptions {
  std::function<fw::Context()> make_context = fw::generate_context;  // built on an 8 MiB thread
  std::unique_ptr<fw::Host> host;                                    // the linked default when null
  std::function<void(fw::Builder&)> customise;                       // after the standard assembly
  std::shared_ptr<fw::DeepLinkListener> deep_link_listener;          // from the single-instance claim
  // End the process as soon as the loop ends, without waiting for running
  // tasks (an upload may have a minute left): nothing of ours runs at exit.
  bool exit_process = false;
};

// Builds and runs the application; returns the process's exit code:
// 101 when the context cannot be built or the application cannot be built,
// otherwise the code the event loop ended with. main thread.
int run_app(RunOptions options);

// The entry's one call: hands sign-in links on the command line to a running
// instance (and exits 0), or, when a running instance does not take them,
// says why and exits 1; or becomes the running instance; then run_app with
// the defaults, and exit with its code.
[[noreturn]] void run(int argc, char** argv);

// Builds the context on a thread with an 8 MiB stack and joins it; nullopt
// (after a notice on standard error) when building it failed.
std::optional<fw::Context> build_context(const std::function<fw::Context()>& make_context);

}  // namespace lib
