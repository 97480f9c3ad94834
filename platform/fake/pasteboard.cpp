/*
 * Simulates the pasteboard and a focused application in one State. Pasteboard methods read and
 * write contents under the mutex. deliver_key_event, reached from the cg_event fake, makes the
 * application paste into its document or copy its selection onto the pasteboard. A copy with a
 * delay, or one made while copies are held, runs on its own thread that waits on the condition
 * variable. pending counts these copies, generation lets reset and the destructor cancel them, and
 * copy_threads keeps them for joining.
 */
#include "platform/fake/pasteboard_fake.hpp"

#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

namespace platform::pasteboard {

namespace {

struct State {
  std::mutex mu;
  std::condition_variable cv;
  Contents contents;
  fake::Failures failures;
  std::size_t opens = 0;
  std::size_t writes = 0;
  fake::FocusedApp app;
  bool held = false;
  uint64_t generation = 0;  // bumped by reset(): pending copies of an older one are dropped
  std::size_t pending = 0;
  std::size_t copies = 0;
  std::size_t pastes = 0;
  std::vector<std::thread> copy_threads;

  // Cancels pending copies and releases any hold before joining, so no copy thread stays blocked
  // on the condition variable at exit.
  ~State() {
    {
      std::lock_guard lock(mu);
      ++generation;
      held = false;
    }
    cv.notify_all();
    for (auto& t : copy_threads) t.join();
  }
};

State& state() {
  static State s;
  return s;
}

std::optional<std::string> text_of(const Contents& contents) {
  // The first plain-text item wins; other types such as PNG are skipped.
  for (const auto& item : contents)
    if (item.type == fake::kPlainText) return item.data;
  return std::nullopt;
}

// A key event counts as Command-<key> when, of the modifier flags, exactly
// Command is set (as an application's key equivalent matching would see it).
constexpr uint64_t kModifierMask = 0xFF0000;

// Takes the threads by value, so callers can swap them out under the lock and join them with the
// lock released, which lets the threads take the lock to finish.
void join_all(std::vector<std::thread> threads) {
  for (auto& t : threads) t.join();
}

}  // namespace

struct Pasteboard::Impl {};

Pasteboard::Pasteboard(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Pasteboard::~Pasteboard() = default;
Pasteboard::Pasteboard(Pasteboard&&) noexcept = default;
Pasteboard& Pasteboard::operator=(Pasteboard&&) noexcept = default;

qv::Result<std::string> Pasteboard::get_text() {
  auto& s = state();
  std::lock_guard lock(s.mu);
  if (s.failures.read) return qv::fail("The pasteboard could not be read");
  auto text = text_of(s.contents);
  if (!text) return qv::fail("The pasteboard holds no text");
  return *text;
}

qv::Result<void> Pasteboard::set_text(std::string_view text) {
  auto& s = state();
  std::lock_guard lock(s.mu);
  if (s.failures.write) return qv::fail("The pasteboard refused the new contents");
  // Writing text replaces every representation, not only the plain-text one.
  s.contents = {Item{fake::kPlainText, std::string(text)}};
  ++s.writes;
  return {};
}

qv::Result<Contents> Pasteboard::contents() {
  auto& s = state();
  std::lock_guard lock(s.mu);
  if (s.failures.read) return qv::fail("The pasteboard could not be read");
  return s.contents;
}

qv::Result<void> Pasteboard::set_contents(const Contents& contents) {
  auto& s = state();
  std::lock_guard lock(s.mu);
  if (s.failures.write) return qv::fail("The pasteboard refused the new contents");
  s.contents = contents;
  ++s.writes;
  return {};
}

qv::Result<Pasteboard> open() {
  auto& s = state();
  std::lock_guard lock(s.mu);
  if (s.failures.open) return qv::fail("The pasteboard server did not answer");
  ++s.opens;
  return Pasteboard(std::make_unique<Pasteboard::Impl>());
}

namespace fake {

void reset() {
  auto& s = state();
  std::vector<std::thread> threads;
  {
    std::lock_guard lock(s.mu);
    ++s.generation;
    s.held = false;
    // Threads are moved out and joined outside the lock; they need the lock to see the new
    // generation and exit.
    threads.swap(s.copy_threads);
  }
  s.cv.notify_all();
  join_all(std::move(threads));
  std::lock_guard lock(s.mu);
  s.contents.clear();
  s.failures = {};
  s.opens = s.writes = 0;
  s.app = {};
  // pending is zeroed here because cancelled copy threads skip their own decrement.
  s.pending = 0;
  s.copies = s.pastes = 0;
}

void set_contents(Contents contents) {
  auto& s = state();
  std::lock_guard lock(s.mu);
  s.contents = std::move(contents);
}

void set_text(std::string text) { set_contents({Item{kPlainText, std::move(text)}}); }

Contents contents() {
  auto& s = state();
  std::lock_guard lock(s.mu);
  return s.contents;
}

std::optional<std::string> text() {
  auto& s = state();
  std::lock_guard lock(s.mu);
  return text_of(s.contents);
}

void set_failures(Failures failures) {
  auto& s = state();
  std::lock_guard lock(s.mu);
  s.failures = failures;
}

std::size_t opens() {
  auto& s = state();
  std::lock_guard lock(s.mu);
  return s.opens;
}

std::size_t writes() {
  auto& s = state();
  std::lock_guard lock(s.mu);
  return s.writes;
}

void set_focused_app(FocusedApp app) {
  auto& s = state();
  std::lock_guard lock(s.mu);
  s.app = std::move(app);
}

std::string document() {
  auto& s = state();
  std::lock_guard lock(s.mu);
  return s.app.document;
}

void hold_copies(bool held) {
  auto& s = state();
  {
    std::lock_guard lock(s.mu);
    s.held = held;
  }
  s.cv.notify_all();
}

void wait_idle() {
  auto& s = state();
  std::vector<std::thread> threads;
  {
    std::unique_lock lock(s.mu);
    // With copies held, a pending copy never finishes, so this wait would not return.
    s.cv.wait(lock, [&] { return s.pending == 0; });
    threads.swap(s.copy_threads);
  }
  join_all(std::move(threads));
}

std::size_t copies_answered() {
  auto& s = state();
  std::lock_guard lock(s.mu);
  return s.copies;
}

std::size_t pastes_answered() {
  auto& s = state();
  std::lock_guard lock(s.mu);
  return s.pastes;
}

void deliver_key_event(uint16_t key, bool key_down, uint64_t flags) {
  // Applications act on the key going down; the key-up carries nothing.
  if (!key_down || (flags & kModifierMask) != 0x100000) return;
  auto& s = state();
  std::unique_lock lock(s.mu);
  // Key 9 appends the pasteboard's plain text, if any, to the document; the paste is counted even
  // when there is no text.
  if (key == 9) {
    if (auto text = text_of(s.contents)) s.app.document += *text;
    ++s.pastes;
    return;
  }
  if (key != 8) return;
  // The selection is taken when the key is pressed; it reaches the
  // pasteboard when the application gets round to it.
  auto selection = s.app.selection;
  auto delay = s.app.copy_delay;
  // answer runs with the lock held, both inline and on the copy thread.
  auto answer = [&s, selection] {
    ++s.copies;
    if (selection) s.contents = {Item{kPlainText, *selection}};
  };
  // A zero delay with no hold answers at once, so the copy is already visible when post returns.
  if (delay.count() <= 0 && !s.held) {
    answer();
    return;
  }
  ++s.pending;
  const uint64_t generation = s.generation;
  const auto deadline = std::chrono::steady_clock::now() + delay;
  s.copy_threads.emplace_back([&s, generation, deadline, answer] {
    std::unique_lock lock(s.mu);
    // First waits out the delay, stopping early only if reset cancels; then waits for the hold to
    // be released.
    s.cv.wait_until(lock, deadline, [&] { return s.generation != generation; });
    s.cv.wait(lock, [&] { return !s.held || s.generation != generation; });
    // A cancelled copy neither changes the contents nor decrements pending.
    if (s.generation == generation) {
      answer();
      --s.pending;
    }
    lock.unlock();
    s.cv.notify_all();
  });
}

}  // namespace fake

}  // namespace platform::pasteboard
