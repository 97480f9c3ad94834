/*
 * Answers the accessibility calls from one process-wide, mutex-guarded record that the test
 * controls set and read: trust is scripted, every trust check is logged with its options, and a
 * prompt is counted rather than shown. Each function takes the same mutex, so checks and controls
 * may run on any thread.
 */
#include "platform/fake/accessibility_fake.hpp"

#include <mutex>

namespace platform::accessibility {

namespace {

struct State {
  std::mutex mu;
  bool trusted = true;
  std::vector<TrustOptions> checks;
  std::size_t prompts = 0;
  std::optional<std::string> selected;
};

State& state() {
  static State s;
  return s;
}

// The first entry with the prompt key decides; a later duplicate is ignored and a missing key
// means no prompt.
bool asks_prompt(const TrustOptions& options) {
  for (const auto& [key, value] : options)
    if (key == kTrustedCheckOptionPrompt) return value;
  return false;
}

}  // namespace

bool is_process_trusted_with_options(const TrustOptions& options) {
  auto& s = state();
  std::lock_guard lock(s.mu);
  s.checks.push_back(options);
  // With trusted false and options {{prompt key, true}}, prompts goes from 0 to 1; a trusted check
  // counts nothing, and the check is logged either way.
  if (!s.trusted && asks_prompt(options)) ++s.prompts;
  return s.trusted;
}

std::optional<std::string> focused_selected_text() {
  auto& s = state();
  std::lock_guard lock(s.mu);
  return s.selected;
}

namespace fake {

// Back to the starting values: trusted, no selection, empty log, zero prompts.
void reset() {
  auto& s = state();
  std::lock_guard lock(s.mu);
  s.trusted = true;
  s.selected.reset();
  s.checks.clear();
  s.prompts = 0;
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

void set_selected_text(std::optional<std::string> text) {
  auto& s = state();
  std::lock_guard lock(s.mu);
  s.selected = std::move(text);
}

std::size_t prompts_shown() {
  auto& s = state();
  std::lock_guard lock(s.mu);
  return s.prompts;
}

}  // namespace fake

}  // namespace platform::accessibility
