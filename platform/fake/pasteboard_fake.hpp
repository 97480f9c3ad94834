#pragma once
// Test control of the in-memory pasteboard and of the scripted focused
// application (platform/fake). The focused application answers a posted
// Command-C by putting its selection on the pasteboard (after its copy
// delay, on a thread of its own) and a posted Command-V by inserting the
// pasteboard's plain text at the end of its document. The cg_event fake
// delivers posted events here while the accessibility fake is trusted.

#include "platform/pasteboard.hpp"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

namespace platform::pasteboard::fake {

// The type names the fake uses for its representations.
inline constexpr const char* kPlainText = "public.utf8-plain-text";
inline constexpr const char* kPng = "public.png";

// What fails from now on (each until changed).
struct Failures {
  bool open = false;   // open() fails
  bool read = false;   // get_text() and contents() fail
  bool write = false;  // set_text() and set_contents() fail
};

struct FocusedApp {
  std::string document;                 // what the user sees; Command-V appends here
  std::optional<std::string> selection;  // nullopt: nothing selected, Command-C changes nothing
  std::chrono::milliseconds copy_delay{0};  // zero: the copy happens while the event is posted
};

// any thread. Back to the start: an empty pasteboard, no failures, a focused
// application with an empty document and no selection, counters zero. Waits
// for copies still pending and drops them.
void reset();

// any thread. The pasteboard holds exactly `contents` / only this text.
void set_contents(Contents contents);
void set_text(std::string text);
// any thread. The whole contents, and its plain text (nullopt: none).
Contents contents();
std::optional<std::string> text();

void set_failures(Failures failures);
std::size_t opens();   // successful open() calls since reset()
std::size_t writes();  // successful writes since reset()

// any thread. Replaces the focused application.
void set_focused_app(FocusedApp app);
std::string document();
// While held, the focused application's answers to Command-C wait (past any
// delay) until released; releasing lets them happen (after what is left of
// their delay).
void hold_copies(bool held);
// Waits until no copy answer is pending. Not while copies are held.
void wait_idle();
std::size_t copies_answered();  // since reset()
std::size_t pastes_answered();  // since reset()

// Called by the cg_event fake for every event it delivers.
void deliver_key_event(uint16_t key, bool key_down, uint64_t flags);

}  // namespace platform::pasteboard::fake
