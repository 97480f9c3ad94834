#include "src/triggers.hpp"

#include "base/diag.hpp"
#include "src/config.hpp"
#include "src/hotkey.hpp"
#include "src/windows.hpp"

#include <mutex>

namespace lib {

namespace {
// Held by a start step from its claim to the end of hotkey::start and by a
// stop step: a stop trigger that sees a claim still being started waits for
// the recording to open and then stops it, instead of stopping nothing and
// leaving the recording running with the flag clear.
std::mutex step_mu;
}  // namespace

void start_step(fw::AppHandle app) {
  std::lock_guard lock(step_mu);
  bool idle = false;
  if (!hotkey::IS_RECORDING.compare_exchange_strong(idle, true)) return;
  if (!hotkey::require_auth(app)) {
    hotkey::IS_RECORDING.store(false);
    show_main_panel(app);
    return;
  }
  hotkey::start(app);
}

void stop_step(fw::AppHandle app) {
  std::lock_guard lock(step_mu);
  if (!hotkey::IS_RECORDING.exchange(false)) return;
  hotkey::stop_and_transcribe(app);
}

void toggle_recording(fw::AppHandle app) {
  if (hotkey::IS_RECORDING.load()) {
    stop_step(app);
    return;
  }
  if (hotkey::IS_TRANSCRIBING.load()) return;
  start_step(app);
}

void shortcut_handler(fw::AppHandle app, const platform::hotkey::Shortcut& shortcut, fw::ShortcutState state) {
  config::Settings settings = config::load_settings();
  // The registered shortcut acts only while it is still the setting's; a
  // setting that no longer parses filters nothing.
  if (auto wanted = platform::hotkey::parse(settings.hotkey))
    if (!(shortcut == *wanted) || shortcut.id() != wanted->id()) return;
  bool pressed = state == fw::ShortcutState::Pressed;
  if (settings.recording_mode == config::RecordingMode::PushToTalk) {
    if (pressed) {
      if (!hotkey::IS_RECORDING.load() && !hotkey::IS_TRANSCRIBING.load()) start_step(app);
    } else if (hotkey::IS_RECORDING.load()) {
      stop_step(app);
    }
    return;
  }
  if (pressed) toggle_recording(app);
}

void register_hotkey(fw::AppHandle app) {
  auto fail = [](const qv::Error& e) { qv::eprintln("Failed to register global hotkey: {}", e.message()); };
  auto* component = dynamic_cast<fw::GlobalShortcutComponent*>(app.component("global-shortcut"));
  if (!component) return fail(qv::Error("the global-shortcut component is not available"));
  component->set_handler(shortcut_handler);
  auto shortcut = platform::hotkey::parse(config::load_settings().hotkey);
  if (!shortcut) return fail(shortcut.error());
  if (auto ok = component->register_shortcut(app, *shortcut); !ok) return fail(ok.error());
}

}  // namespace lib
