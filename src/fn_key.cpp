#include "src/fn_key.hpp"

#include "base/diag.hpp"
#include "src/app_ref.hpp"
#include "src/clipboard.hpp"
#include "src/hotkey.hpp"
#include "src/triggers.hpp"

#include <pthread.h>

#include <cstring>
#include <memory>
#include <mutex>
#include <stop_token>
#include <thread>

namespace fn_key {

namespace cg = platform::cg_event;

namespace {

// The process-wide cells, each written at most once; the tap carries no
// user data, so the callback reads the handle from here. The handle is
// weak, so that the tap never keeps the application alive, and the cells
// are never destroyed: the tap's thread may still read them while the
// process exits.
struct Cells {
  std::mutex mu;
  std::optional<lib::WeakApp> APP_HANDLE;
  std::optional<cg::EventTap> TAP_REF;
};
Cells& cells() {
  static Cells* c = new Cells;
  return *c;
}

std::optional<fw::AppHandle> app_handle() {
  auto& c = cells();
  std::lock_guard lock(c.mu);
  if (!c.APP_HANDLE) return std::nullopt;
  return c.APP_HANDLE->lock();
}

void tap_thread_body(std::stop_token app_ended) {
  pthread_setname_np(pthread_self(), "fn-key-tap");
  auto tap = cg::tap_create(cg::TapLocation::Session, cg::TapPlacement::HeadInsert, cg::TapOptions::Default,
                            cg::EventMask(1) << cg::kEventFlagsChanged, fn_key_callback, nullptr);
  if (!tap) {
    qv::eprintln("Failed to create CGEventTap for fn key. Accessibility permission may be required.");
    clipboard::prompt_accessibility_if_needed();
    return;
  }
  cg::EventTap mine;
  {
    auto& c = cells();
    std::lock_guard lock(c.mu);
    if (!c.TAP_REF) c.TAP_REF = *tap;
    mine = *c.TAP_REF;
  }
  // The tap's loop ends with the application (at once when it has ended
  // already).
  std::stop_callback end_with_app(app_ended, [mine] { cg::stop_tap_loop(mine); });
  cg::tap_enable(mine, true);
  cg::run_tap_loop(mine);
}

}  // namespace

void start_fn_key_listener(fw::AppHandle app) {
  {
    auto& c = cells();
    std::lock_guard lock(c.mu);
    if (!c.APP_HANDLE) c.APP_HANDLE = lib::WeakApp(app);
  }
  try {
    std::thread(tap_thread_body, app.runtime().stop_token()).detach();
  } catch (const std::system_error& e) {
    qv::eprintln("Failed to spawn fn-key-tap thread: {}", e.what());
  }
}

std::optional<cg::Event> fn_key_callback(cg::TapProxy, cg::EventType type, cg::Event event, void*) {
  if (type == cg::kEventTapDisabledByTimeout) {
    std::optional<cg::EventTap> tap;
    {
      auto& c = cells();
      std::lock_guard lock(c.mu);
      tap = c.TAP_REF;
    }
    if (tap) cg::tap_enable(*tap, true);
    return event;
  }
  if (type != cg::kEventFlagsChanged) return event;

  bool fn = (cg::get_flags(event) & cg::kFlagMaskSecondaryFn) != 0;
  bool was_down = FN_IS_DOWN.load();
  if (fn == was_down) return event;  // another modifier changed
  if (fn) {
    FN_IS_DOWN.store(true);
    auto app = app_handle();
    if (app && !hotkey::IS_RECORDING.load() && !hotkey::IS_TRANSCRIBING.load()) lib::start_step(*app);
  } else {
    FN_IS_DOWN.store(false);
    auto app = app_handle();
    if (app && hotkey::IS_RECORDING.load()) lib::stop_step(*app);
  }
  return std::nullopt;
}

void reset_for_tests() {
  auto& c = cells();
  std::lock_guard lock(c.mu);
  c.APP_HANDLE.reset();
  c.TAP_REF.reset();
  FN_IS_DOWN.store(false);
}

}  // namespace fn_key
