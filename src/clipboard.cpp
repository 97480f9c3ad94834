#include "src/clipboard.hpp"

#include "base/text.hpp"

#include "platform/accessibility.hpp"
#include "platform/cg_event.hpp"
#include "platform/pasteboard.hpp"

#include <future>
#include <memory>
#include <thread>

namespace clipboard {

namespace cg = platform::cg_event;
namespace pb = platform::pasteboard;

namespace {

constexpr auto kSourceState = static_cast<cg::SourceState>(kSourceStateHidSystem);
constexpr auto kTap = static_cast<cg::TapLocation>(kTapLocationHid);

struct KeyMessages {
  const char* source;
  const char* key_down;
  const char* key_up;
};

// A key press as the user would make it with Command held: the modifier
// travels only in the flags of the two events.
qv::Result<std::pair<cg::Event, cg::Event>> command_key(cg::KeyCode key, const KeyMessages& messages) {
  auto source = cg::create_source(kSourceState);
  if (!source) return qv::fail(std::move(source.error()), messages.source);
  auto down = cg::create_keyboard_event(*source, key, true);
  if (!down) return qv::fail(std::move(down.error()), messages.key_down);
  cg::set_flags(*down, kCommandFlags);
  auto up = cg::create_keyboard_event(*source, key, false);
  if (!up) return qv::fail(std::move(up.error()), messages.key_up);
  cg::set_flags(*up, kCommandFlags);
  return std::pair{std::move(*down), std::move(*up)};
}

void post_press(const std::pair<cg::Event, cg::Event>& press) {
  cg::post(press.first, kTap);
  cg::post(press.second, kTap);
}

// What the pasteboard held before the copy, to put back afterwards.
struct Saved {
  std::string text;                       // empty when none or unreadable
  std::optional<pb::Contents> contents;   // every representation, when readable
};

// Puts back what the user had. Everything the pasteboard held (an image,
// rich text) goes back when it could be taken, not only its plain text;
// when it held nothing the copy's result stays. Failures are ignored: the
// selection has been read either way.
void restore(pb::Pasteboard& board, const Saved& saved) {
  if (saved.contents && !saved.contents->empty()) {
    if (board.set_contents(*saved.contents)) return;
  }
  if (!saved.text.empty()) (void)board.set_text(saved.text);
}

bool is_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

template <class T, class F>
std::expected<T, std::string> on_main_thread(const MainThreadPoster& post, bool on_main, F step,
                                             const char* closed_message) {
  // On the main thread the task would wait for itself; run the step there.
  if (on_main) {
    auto outcome = step();
    if (!outcome) return std::unexpected(outcome.error().message());
    if constexpr (std::is_void_v<T>)
      return {};
    else
      return std::move(*outcome);
  }
  // The promise lives as long as the task: a task dropped unrun drops it,
  // which the receiver reads as a closed channel.
  auto sender = std::make_shared<std::promise<qv::Result<T>>>();
  auto receiver = sender->get_future();
  auto posted = post([sender = std::move(sender), step]() mutable { sender->set_value(step()); });
  if (!posted) return std::unexpected(posted.error().message());
  auto outcome = fw::receive(receiver);
  if (!outcome) return std::unexpected(std::string(closed_message));
  if (!*outcome) return std::unexpected(outcome->error().message());
  if constexpr (std::is_void_v<T>)
    return {};
  else
    return std::move(**outcome);
}

MainThreadPoster poster_of(const fw::AppHandle& app) {
  return [app](std::function<void()> task) { return app.run_on_main_thread(std::move(task)); };
}

}  // namespace

std::string_view trim_white_space(std::string_view text) {
  std::size_t first = std::string_view::npos;
  std::size_t end = 0;
  for (std::size_t pos = 0; pos < text.size();) {
    auto [cp, len] = qv::decode_utf8(text.substr(pos));
    if (!cp || !is_white_space(*cp)) {
      if (first == std::string_view::npos) first = pos;
      end = pos + len;
    }
    pos += len;
  }
  if (first == std::string_view::npos) return text.substr(text.size());
  return text.substr(first, end - first);
}

qv::Result<void> copy_to_clipboard(const std::string& text) {
  auto board = pb::open();
  if (!board) return qv::fail(std::move(board.error()), "Failed to access clipboard");
  if (auto set = board->set_text(text); !set) return qv::fail(std::move(set.error()), "Failed to set clipboard text");
  return {};
}

qv::Result<void> simulate_paste() {
  // Lets the user's own keys (the shortcut just released) come up first.
  std::this_thread::sleep_for(kPasteDelay);
  auto press = command_key(kKeyV, {"Failed to create CGEventSource", "Failed to create key-down CGEvent",
                                   "Failed to create key-up CGEvent"});
  if (!press) return std::unexpected(std::move(press.error()));
  post_press(*press);
  return {};
}

qv::Result<std::optional<std::string>> get_selected_text() {
  auto board = pb::open();
  if (!board) return qv::fail(std::move(board.error()), "Failed to access clipboard");

  Saved saved;
  saved.text = board->get_text().value_or(std::string());
  if (auto all = board->contents()) saved.contents = std::move(*all);
  // Cleared so that a copy that changes nothing reads as no selection.
  (void)board->set_text("");

  auto press = command_key(kKeyC, {"Failed to create CGEventSource for copy",
                                   "Failed to create key-down CGEvent for copy",
                                   "Failed to create key-up CGEvent for copy"});
  if (!press) {
    restore(*board, saved);
    return std::unexpected(std::move(press.error()));
  }
  post_press(*press);
  std::this_thread::sleep_for(kCopyWait);

  std::string copied = board->get_text().value_or(std::string());
  restore(*board, saved);
  if (trim_white_space(copied).empty()) return std::optional<std::string>();
  return std::optional<std::string>(std::move(copied));
}

bool prompt_accessibility_if_needed() {
  return platform::accessibility::is_process_trusted_with_options({{std::string(kTrustedCheckOptionPrompt), true}});
}

std::expected<void, std::string> paste_text_via(const MainThreadPoster& post, bool on_main, std::string text) {
  if (auto copied = copy_to_clipboard(text); !copied) return std::unexpected(copied.error().message());
  return on_main_thread<void>(post, on_main, [] { return simulate_paste(); }, "Paste channel closed");
}

std::expected<std::optional<std::string>, std::string> get_selected_text_via(const MainThreadPoster& post,
                                                                             bool on_main) {
  return on_main_thread<std::optional<std::string>>(post, on_main, [] { return get_selected_text(); },
                                                    "Selection channel closed");
}

std::expected<void, std::string> paste_text(fw::AppHandle app, std::string text) {
  return paste_text_via(poster_of(app), app.on_main_thread(), std::move(text));
}

std::expected<std::optional<std::string>, std::string> get_selected_text_cmd(fw::AppHandle app) {
  return get_selected_text_via(poster_of(app), app.on_main_thread());
}

}  // namespace clipboard
