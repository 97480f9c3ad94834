#pragma once
// The grammar monitor: a background thread that, in agent mode ("ai_paste"),
// watches the focused element's selected text in other applications and,
// once a new selection has stayed the same for a while, hands it to the web
// interface as "grammar-check-request"; and the command that pastes the
// accepted correction over the selection.

#include "base/clock.hpp"
#include "framework/app.hpp"
#include "src/clipboard.hpp"

#include <atomic>
#include <chrono>
#include <cstddef>
#include <expected>
#include <functional>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>

namespace grammar_monitor {

// True while a trigger-path dictation is under way; the grammar monitor skips
// its polls then (relaxed loads). Set by hotkey::start once the recording has
// opened; cleared when the recording is too short and when the transcription
// task ends with a transcript or an upload failure. A failed stop or a
// sign-in failure inside the task leaves it set.
inline std::atomic<bool> GRAMMAR_MONITOR_PAUSED{false};

inline constexpr std::chrono::milliseconds kFirstWait{2000};
inline constexpr std::chrono::milliseconds kPollPeriod{1000};
inline constexpr std::chrono::milliseconds kMainThreadWait{2000};
inline constexpr std::chrono::milliseconds kStableFor{1500};
// Accepted selection lengths, in bytes of UTF-8 after trimming, inclusive.
inline constexpr std::size_t kMinBytes = 10;
inline constexpr std::size_t kMaxBytes = 5000;
inline constexpr std::string_view kAgentMode = "ai_paste";
inline constexpr std::string_view kRequestEvent = "grammar-check-request";
inline constexpr const char* kThreadName = "grammar-monitor";

// main thread only. The focused element's selected text through the
// Accessibility interface; nullopt when there is no element, no focused
// element, no selection attribute, a value that is not a string, or no trust.
std::optional<std::string> read_selected_text_ax();

// any thread but the main thread. Runs read_selected_text_ax as a task on
// the main thread and waits at most `bound` for it; nullopt when the task
// could not be posted, was dropped, timed out or read nothing. A result that
// comes later is dropped by the task.
std::optional<std::string> read_selection_on_main(const clipboard::MainThreadPoster& post,
                                                   std::chrono::milliseconds bound = kMainThreadWait);

// What a poll needs from the rest of the application.
struct Sources {
  std::function<std::string()> app_mode;                       // the settings, read afresh
  std::function<std::optional<std::string>()> read_selection;  // the bounded main-thread read
  std::function<void(const std::string&)> emit;                // "grammar-check-request"
};

// The stability rule, one poll at a time. Owned by the monitor's thread.
class Poller {
 public:
  Poller(Sources sources, qv::Clock& clock) : sources_(std::move(sources)), clock_(clock) {}

  // One poll (the period's sleep is the caller's).
  void poll();

 private:
  struct Pending {
    std::string text;
    qv::Clock::time_point since;
  };
  void forget() {
    pending_.reset();
    last_seen_.clear();
  }

  Sources sources_;
  qv::Clock& clock_;
  std::string last_emitted_;
  std::string last_seen_;
  std::optional<Pending> pending_;
};

// any thread. Starts the thread "grammar-monitor" over `sources` on `clock`
// (which must outlive it): the first wait, then a sleep and a poll, until
// `stop` is requested (seen when a sleep ends; a token that cannot stop:
// forever). The thread is detached. The error's message is the system's.
qv::Result<void> spawn_grammar_monitor(Sources sources, qv::Clock& clock, std::stop_token stop = {});

// The application's sources: the settings file, the bounded read through
// `app`'s main thread, and the event emitted to every window. They hold
// the application weakly: once it is gone a read yields nothing and an
// emission goes nowhere.
Sources app_sources(fw::AppHandle app);

// any thread. Called once by the set-up routine. The thread ends with the
// application (its runtime's stop), at the first wake-up after it, and
// never keeps it alive. A failure to start is written to standard error as
// "Failed to spawn grammar-monitor thread: {}" and the application goes on
// without the monitor. The second form runs on a given clock (tests).
void start_grammar_monitor(fw::AppHandle app);
void start_grammar_monitor(fw::AppHandle app, qv::Clock& clock);

// `accept_grammar_suggestion` (asynchronous): pastes the corrected text
// over the selection with paste_text; its messages are paste_text's.
std::expected<void, std::string> accept_grammar_suggestion(fw::AppHandle app, std::string corrected_text);

}  // namespace grammar_monitor
