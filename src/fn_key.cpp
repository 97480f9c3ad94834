#include "src/fn_key.hpp"

#include "base/diag.hpp"
#include "src/clipboard.hpp"
#include "src/hotkey.hpp"
#include "src/triggers.hpp"

#include <pthread.h>

#include <cstring>
#include <mutex>
#include <thread>

namespace fn_key {

namespace cg = platform::cg_event;

namespace {

// The process-wide cells, each written at most once; the tap carries no
// user data, so the callback reads the handle from here.
std::mutex cells_mu;
std::optional<fw::AppHandle> APP_HANDLE;
std::optional<cg::EventTap> TAP_REF;

std::optional<fw::AppHandle> app_handle() {
  std::lock_guard lock(cells_mu);
  return APP_HANDLE;
}

void tap_thread_body() {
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
    std::lock_guard lock(cells_mu);
    if (!TAP_REF) TAP_REF = *tap;
    mine = *TAP_REF;
  }
  cg::tap_enable(mine, true);
  cg::run_tap_loop(mine);
}

}  // namespace

void start_fn_key_listener(fw::AppHandle app) {
  {
    std::lock_guard lock(cells_mu);
    if (!APP_HANDLE) APP_HANDLE = app;
  }
  try {
    std::thread(tap_thread_body).detach();
  } catch (const std::system_error& e) {
    qv::eprintln("Failed to spawn fn-key-tap thread: {}", e.what());
  }
}

std::optional<cg::Event> fn_key_callback(cg::TapProxy, cg::EventType type, cg::Event event, void*) {
  if (type == cg::kEventTapDisabledByTimeout) {
    std::optional<cg::EventTap> tap;
    {
      std::lock_guard lock(cells_mu);
      tap = TAP_REF;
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
  std::lock_guard lock(cells_mu);
  APP_HANDLE.reset();
  TAP_REF.reset();
  FN_IS_DOWN.store(false);
}

}  // namespace fn_key
