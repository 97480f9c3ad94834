#pragma once
// Accessibility trust: whether this application may post keystrokes to
// other applications and read their interface. The backend is chosen at link
// time (platform/linux: always trusted, the selection is the X11 PRIMARY
// selection; platform/fake: scripted).

#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace platform::accessibility {

// The options dictionary of the trust check: string keys, boolean values.
using TrustOptions = std::vector<std::pair<std::string, bool>>;

// The option asking the system to request access from the user.
inline constexpr const char* kTrustedCheckOptionPrompt = "AXTrustedCheckOptionPrompt";

// any thread. The current trust. With kTrustedCheckOptionPrompt true and the
// application not trusted, the system shows its request for access; the
// call does not wait for the user.
bool is_process_trusted_with_options(const TrustOptions& options);

// main thread only. The text selected in the focused element of whichever
// application has the focus; nullopt when nothing is selected, the selection
// is not text, or its owner does not answer within a second.
std::optional<std::string> focused_selected_text();

}  // namespace platform::accessibility
