#pragma once
// Test control of the scripted Accessibility trust and focused element
// (platform/fake).

#include "platform/accessibility.hpp"

#include <cstddef>
#include <optional>
#include <string>
#include <thread>
#include <variant>
#include <vector>

namespace platform::accessibility::fake {

// What the focused element's "AXSelectedText" yields: a string, a value of
// another type, or an error.
using SelectedText = std::variant<std::string, OtherValue, AxError>;

// any thread. Trusted, a system-wide element, no focused element, nothing
// recorded.
void reset();
void set_trusted(bool trusted);
bool trusted();
// Every trust check since reset(), with its options, in order.
std::vector<TrustOptions> checks();
// How often the system would have shown its request (untrusted, prompt true).
std::size_t prompts_shown();

// Whether create_system_wide yields an element.
void set_system_wide_available(bool available);
// The focused element and its selection; nullopt: no element has the focus.
void set_focus(std::optional<SelectedText> selected_text);
// Elements handed out and not yet released.
std::size_t live_elements();
// The attributes copied since reset(), in order.
std::vector<std::string> attribute_reads();
// The threads that created a system-wide element since reset(), in order.
std::vector<std::thread::id> reader_threads();

}  // namespace platform::accessibility::fake
