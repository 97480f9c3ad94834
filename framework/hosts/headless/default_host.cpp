// The default host of programs linked with the headless host. Kept in its own
// file so that a program linking a desktop host, which defines its own
// default, can still use the headless host as a fallback.
#include "framework/hosts/headless/headless_host.hpp"

namespace fw {

std::unique_ptr<Host> make_default_host() { return std::make_unique<HeadlessHost>(); }
void prepare_default_host() {}

}  // namespace fw
