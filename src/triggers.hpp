#pragma once
// The triggers of a trigger-path dictation: the global-shortcut handler and
// its registration, and the toggle shared by the tray's record item, the
// floating button and the shortcut in toggle mode. The Fn key is src/fn_key.
//
// Starting claims `IS_RECORDING` in one compare-and-exchange before the
// sign-in check: two triggers at the same moment (an Fn edge and a
// main-thread trigger) can never both start, and the loser leaves the
// winner's flag alone. A failed sign-in check releases the claim before the
// main panel is shown. Stopping takes the flag back in one exchange, so one
// recording is stopped once. A start step and a stop step never overlap: a
// stop trigger that meets a start under way waits for it, then stops.

#include "framework/app.hpp"
#include "framework/global_shortcut.hpp"
#include "platform/hotkey_parse.hpp"

namespace lib {

// The start step: claim IS_RECORDING, check the sign-in (on failure release
// it and show the main panel), then start. Nothing when the flag was taken
// already. Trigger's thread.
void start_step(fw::AppHandle app);
// The stop step: clear IS_RECORDING and, when this call cleared it, stop
// and transcribe. Trigger's thread.
void stop_step(fw::AppHandle app);

// Stop when a recording runs; otherwise, unless a transcription runs, start
// (or show the main panel when the sign-in check fails). main thread.
void toggle_recording(fw::AppHandle app);

// The one handler of the global-shortcut component. main thread.
void shortcut_handler(fw::AppHandle app, const platform::hotkey::Shortcut& shortcut, fw::ShortcutState state);

// Gives the component the handler and registers the `hotkey` setting; on any
// failure "Failed to register global hotkey: {}". main thread.
void register_hotkey(fw::AppHandle app);

}  // namespace lib
