// X11 has no per-application permission for posting keystrokes or reading
// the selection: the application is always trusted and nothing is shown.
#include "platform/accessibility.hpp"

namespace platform::accessibility {

bool is_process_trusted_with_options(const TrustOptions&) { return true; }

}  // namespace platform::accessibility
