#include "platform/fake/accessibility_fake.hpp"

#include <mutex>

namespace platform::accessibility {

namespace {

struct State {
  std::mutex mu;
  bool trusted = true;
  std::vector<TrustOptions> checks;
  std::size_t prompts = 0;
  bool system_wide = true;
  std::optional<fake::SelectedText> focus;
  std::size_t live = 0;
  std::vector<std::string> reads;
  std::vector<std::thread::id> threads;
};

State& state() {
  static State s;
  return s;
}

bool asks_prompt(const TrustOptions& options) {
  for (const auto& [key, value] : options)
    if (key == kTrustedCheckOptionPrompt) return value;
  return false;
}

}  // namespace

enum class Kind { SystemWide, Focused };

struct ElementRef {
  Kind kind;
  fake::SelectedText selected_text;  // of a focused element, as it was when it was copied
};

namespace {

// An element counted as live until its last copy is released.
Element make_element(State& s, Kind kind, fake::SelectedText selected_text = OtherValue{}) {
  ++s.live;
  return Element(new ElementRef{kind, std::move(selected_text)}, [](const ElementRef* e) {
    delete e;
    auto& st = state();
    std::lock_guard lock(st.mu);
    --st.live;
  });
}

}  // namespace

bool is_process_trusted_with_options(const TrustOptions& options) {
  auto& s = state();
  std::lock_guard lock(s.mu);
  s.checks.push_back(options);
  if (!s.trusted && asks_prompt(options)) ++s.prompts;
  return s.trusted;
}

Element create_system_wide() {
  auto& s = state();
  std::lock_guard lock(s.mu);
  s.threads.push_back(std::this_thread::get_id());
  if (!s.system_wide) return nullptr;
  return make_element(s, Kind::SystemWide);
}

std::expected<AttributeValue, AxError> copy_attribute_value(const Element& element, std::string_view attribute) {
  auto& s = state();
  std::lock_guard lock(s.mu);
  s.reads.emplace_back(attribute);
  if (!element) return std::unexpected(AxError::InvalidElement);
  if (!s.trusted) return std::unexpected(AxError::ApiDisabled);
  if (element->kind == Kind::SystemWide) {
    if (attribute != kFocusedUIElementAttribute) return std::unexpected(AxError::AttributeUnsupported);
    if (!s.focus) return std::unexpected(AxError::NoValue);
    return AttributeValue(make_element(s, Kind::Focused, *s.focus));
  }
  if (attribute != kSelectedTextAttribute) return std::unexpected(AxError::AttributeUnsupported);
  const auto& selected = element->selected_text;
  if (const auto* error = std::get_if<AxError>(&selected)) return std::unexpected(*error);
  if (const auto* text = std::get_if<std::string>(&selected)) return AttributeValue(*text);
  return AttributeValue(OtherValue{});
}

namespace fake {

void reset() {
  auto& s = state();
  std::lock_guard lock(s.mu);
  s.trusted = true;
  s.checks.clear();
  s.prompts = 0;
  s.system_wide = true;
  s.focus.reset();
  s.reads.clear();
  s.threads.clear();
}

void set_trusted(bool trusted) {
  auto& s = state();
  std::lock_guard lock(s.mu);
  s.trusted = trusted;
}

bool trusted() {
  auto& s = state();
  std::lock_guard lock(s.mu);
  return s.trusted;
}

std::vector<TrustOptions> checks() {
  auto& s = state();
  std::lock_guard lock(s.mu);
  return s.checks;
}

std::size_t prompts_shown() {
  auto& s = state();
  std::lock_guard lock(s.mu);
  return s.prompts;
}

void set_system_wide_available(bool available) {
  auto& s = state();
  std::lock_guard lock(s.mu);
  s.system_wide = available;
}

void set_focus(std::optional<SelectedText> selected_text) {
  auto& s = state();
  std::lock_guard lock(s.mu);
  s.focus = std::move(selected_text);
}

std::size_t live_elements() {
  auto& s = state();
  std::lock_guard lock(s.mu);
  return s.live;
}

std::vector<std::string> attribute_reads() {
  auto& s = state();
  std::lock_guard lock(s.mu);
  return s.reads;
}

std::vector<std::thread::id> reader_threads() {
  auto& s = state();
  std::lock_guard lock(s.mu);
  return s.threads;
}

}  // namespace fake

}  // namespace platform::accessibility
