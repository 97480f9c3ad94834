// X11 has no per-application permission for posting keystrokes or reading
// the selection: the application is always trusted and nothing is shown.
#include "platform/accessibility.hpp"

namespace platform::accessibility {

struct ElementRef {};

bool is_process_trusted_with_options(const TrustOptions&) { return true; }

// The selection reader over the X11 PRIMARY selection comes with the desktop
// host; until then there is no element to read, and reads yield no text.
Element create_system_wide() { return nullptr; }

std::expected<AttributeValue, AxError> copy_attribute_value(const Element&, std::string_view) {
  return std::unexpected(AxError::InvalidElement);
}

}  // namespace platform::accessibility
