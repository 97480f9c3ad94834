// The default host of the application: the desktop when a display can be
// opened, else the headless host, so that the process still starts (deep
// links and the single-instance hand-over work) and says why nothing shows.
#include "base/diag.hpp"
#include "framework/hosts/gtk/gtk_host.hpp"
#include "framework/hosts/headless/headless_host.hpp"

#include <cstdlib>

namespace fw {

void prepare_default_host() { GtkHost::prepare_process(); }

std::unique_ptr<Host> make_default_host() {
  if (auto host = GtkHost::open()) return host;
  const char* display = std::getenv("DISPLAY");
  qv::eprintln("Quorvelin: no display could be opened ({}); falling back to the headless host",
               display && *display ? std::string("DISPLAY=") + display : std::string("DISPLAY is not set"));
  return std::make_unique<HeadlessHost>();
}

}  // namespace fw
