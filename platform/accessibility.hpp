#pragma once
// Accessibility: whether this application may post keystrokes to other
// applications and read their interface, and the interface elements it reads
// (the system-wide element, its focused element, an element's attributes).
// The backend is chosen at link time (platform/linux: always trusted;
// platform/fake: scripted).

#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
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

// An interface element as the backend knows it. An Element is released when
// its last copy goes; a null Element is none.
struct ElementRef;
using Element = std::shared_ptr<const ElementRef>;

// The attributes this application reads.
inline constexpr const char* kFocusedUIElementAttribute = "AXFocusedUIElement";
inline constexpr const char* kSelectedTextAttribute = "AXSelectedText";

// An attribute's value: an element, a string, or a value of another type
// (which callers must not read as either).
struct OtherValue {
  bool operator==(const OtherValue&) const = default;
};
using AttributeValue = std::variant<OtherValue, Element, std::string>;

// Why an attribute could not be copied.
enum class AxError {
  Failure,               // a system failure
  NoValue,               // the attribute has no value
  AttributeUnsupported,  // the element has no such attribute
  CannotComplete,        // the other application did not answer
  ApiDisabled,           // this application is not trusted
  InvalidElement,        // a null or stale element
};

// main thread only. The system-wide element, or null.
Element create_system_wide();

// main thread only. A copy of `element`'s attribute `attribute`.
std::expected<AttributeValue, AxError> copy_attribute_value(const Element& element, std::string_view attribute);

}  // namespace platform::accessibility
