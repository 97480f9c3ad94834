#include "framework/process_component.hpp"

#include <climits>

namespace fw {

ProcessComponent::ProcessComponent() {
  // The answer goes out before the loop is asked to end, so the page's call
  // settles; whether the page still sees it depends on how fast the loop stops.
  commands_.sync("plugin:process|exit", {"code"}, [](AppHandle app, int64_t code) -> CommandResult {
    if (code < INT_MIN || code > INT_MAX) return std::unexpected(invalid_argument_error("plugin:process|exit", "code", "out of range"));
    (void)app.run_on_main_thread([app, code] { app.exit(int(code)); });
    return nullptr;
  });
  commands_.sync("plugin:process|restart", {}, [](AppHandle app) -> CommandResult {
    (void)app.run_on_main_thread([app] { app.restart(); });
    return nullptr;
  });
}

bool ProcessComponent::handle(AppHandle app, const std::string&, const InvokeRequest& req, const Resolver& resolver) {
  return commands_.dispatch(app, req, resolver);
}

}  // namespace fw
