/*
 * Watches the focused element's selection from a detached thread and passes a settled selection to
 * the web interface. The loop in spawn_grammar_monitor calls Poller::poll once per period. Each
 * poll gets the mode and the selection from its Sources; app_sources reads the selection by
 * posting read_selected_text_ax to the main thread through read_selection_on_main and waiting a
 * bounded time. Poller remembers the last text seen, when it was first seen, and the last text
 * emitted, so each selection is emitted once, after it has held still.
 */
#include "src/grammar_monitor.hpp"

#include "base/diag.hpp"
#include "platform/accessibility.hpp"
#include "src/app_ref.hpp"
#include "src/config.hpp"
#include "src/windows.hpp"

#include <pthread.h>

#include <future>
#include <memory>
#include <system_error>
#include <thread>
#include <variant>

namespace grammar_monitor {

namespace ax = platform::accessibility;

std::optional<std::string> read_selected_text_ax() {
  ax::Element system_wide = ax::create_system_wide();
  if (!system_wide) return std::nullopt;
  auto focused_value = ax::copy_attribute_value(system_wide, ax::kFocusedUIElementAttribute);
  system_wide.reset();
  if (!focused_value) return std::nullopt;
  // The attribute can come back as another kind of value, and only a non-null element goes on.
  const auto* focused_ref = std::get_if<ax::Element>(&*focused_value);
  if (!focused_ref || !*focused_ref) return std::nullopt;
  ax::Element focused = *focused_ref;
  *focused_value = ax::OtherValue{};  // only `focused` holds the element now

  auto selected = ax::copy_attribute_value(focused, ax::kSelectedTextAttribute);
  focused.reset();
  if (!selected) return std::nullopt;
  // A value of another kind is not text.
  auto* text = std::get_if<std::string>(&*selected);
  if (!text) return std::nullopt;
  return std::move(*text);
}

std::optional<std::string> read_selection_on_main(const clipboard::MainThreadPoster& post,
                                                   std::chrono::milliseconds bound) {
  // The promise lives as long as the task: a task dropped unrun closes the
  // channel, and a late answer lands in a promise nobody waits on.
  auto sender = std::make_shared<std::promise<std::optional<std::string>>>();
  auto receiver = sender->get_future();
  (void)post([sender] { sender->set_value(read_selected_text_ax()); });
  // Dropping this share leaves the task as the promise's only owner, so a task the poster discards
  // unrun destroys it and the future is left with no value.
  sender.reset();
  if (receiver.wait_for(bound) != std::future_status::ready) return std::nullopt;
  auto text = fw::receive(receiver);
  if (!text) return std::nullopt;
  return std::move(*text);
}

void Poller::poll() {
  // Leaving agent mode drops the pending text, so a later return to the mode starts the wait
  // again; last_emitted_ is kept.
  if (sources_.app_mode() != kAgentMode) {
    forget();
    return;
  }
  // A pause leaves the pending text and its time alone, so the wait keeps counting through the
  // pause.
  if (GRAMMAR_MONITOR_PAUSED.load(std::memory_order_relaxed) || lib::IS_DRAGGING.load(std::memory_order_relaxed))
    return;
  auto selection = sources_.read_selection();
  if (!selection) {
    forget();
    return;
  }
  const std::string_view text = clipboard::trim_white_space(*selection);
  // Lengths count trimmed bytes. This check runs before last_seen_ is compared, so reselecting the
  // last emitted text never emits it again, even after a forget.
  if (text.size() < kMinBytes || text.size() > kMaxBytes || text == last_emitted_) return;
  // With a 1 s period and 1.5 s stability, a new text is made pending at poll t. At t+1 s it is
  // only 1 s old. At t+2 s it is emitted.
  if (text != last_seen_) {
    last_seen_ = std::string(text);
    pending_ = Pending{last_seen_, clock_.now()};
    return;
  }
  if (!pending_ || clock_.now() - pending_->since < kStableFor) return;
  sources_.emit(pending_->text);
  last_emitted_ = std::move(pending_->text);
  pending_.reset();
}

qv::Result<void> spawn_grammar_monitor(Sources sources, qv::Clock& clock, std::stop_token stop) {
  try {
    // The clock is captured by reference for a detached thread. A thread that cannot be created
    // throws std::system_error, which becomes the returned failure.
    std::thread([sources = std::move(sources), &clock, stop = std::move(stop)]() mutable {
      pthread_setname_np(pthread_self(), kThreadName);
      Poller poller(std::move(sources), clock);
      clock.sleep_for(kFirstWait);
      while (!stop.stop_requested()) {
        clock.sleep_for(kPollPeriod);
        // The stop is checked again after each sleep, so a stop that arrives during the sleep
        // skips the poll.
        if (stop.stop_requested()) break;
        poller.poll();
      }
    }).detach();
  } catch (const std::system_error& e) {
    return qv::fail(e.code().message());
  }
  return {};
}

Sources app_sources(fw::AppHandle app) {
  // The thread must not keep the application alive: it holds it only for
  // the moment of a post or an emission.
  const lib::WeakApp weak(app);
  Sources s;
  // The settings are read on every poll, so a mode change counts from the next poll.
  s.app_mode = [] { return config::load_settings().app_mode; };
  s.read_selection = [weak] {
    return read_selection_on_main([weak](std::function<void()> task) -> qv::Result<void> {
      auto app = weak.lock();
      if (!app) return qv::fail("the application has ended");
      return app->run_on_main_thread(std::move(task));
    });
  };
  s.emit = [weak](const std::string& text) {
    if (auto app = weak.lock()) (void)app->emit(kRequestEvent, fw::Json(text));
  };
  return s;
}

void start_grammar_monitor(fw::AppHandle app) { start_grammar_monitor(std::move(app), qv::monotonic_clock()); }

void start_grammar_monitor(fw::AppHandle app, qv::Clock& clock) {
  // The token is taken here because app is moved into the sources on the next line.
  auto stop = app.runtime().stop_token();
  if (auto started = spawn_grammar_monitor(app_sources(std::move(app)), clock, std::move(stop)); !started)
    qv::eprintln("Failed to spawn grammar-monitor thread: {}", started.error().message());
}

std::expected<void, std::string> accept_grammar_suggestion(fw::AppHandle app, std::string corrected_text) {
  return clipboard::paste_text(std::move(app), std::move(corrected_text));
}

}  // namespace grammar_monitor
