#pragma once
// Test control of the scripted Accessibility trust (platform/fake).

#include "platform/accessibility.hpp"

#include <cstddef>
#include <vector>

namespace platform::accessibility::fake {

// any thread. Trusted, nothing recorded.
void reset();
void set_trusted(bool trusted);
bool trusted();
// Every trust check since reset(), with its options, in order.
std::vector<TrustOptions> checks();
// How often the system would have shown its request (untrusted, prompt true).
std::size_t prompts_shown();
// What focused_selected_text() answers (nullopt after reset()).
void set_selected_text(std::optional<std::string> text);

}  // namespace platform::accessibility::fake
