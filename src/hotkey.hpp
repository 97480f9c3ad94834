#pragma once
// The recording flow of the trigger path (shortcut, Fn key, tray item,
// floating button): the sign-in check, the start, the stop, the
// transcription task and the paste task, with the process-wide flags that
// carry the path's state between them. The triggers themselves only test
// and set `IS_RECORDING` around these calls.
//
// Every access to the flags is one atomic load or store; a test and the
// following set are separate steps, as the triggers expect.

#include "framework/app.hpp"

#include <atomic>
#include <cstdint>
#include <string_view>

namespace hotkey {

// True while a trigger-path recording runs. Set and cleared by the triggers
// around start / stop_and_transcribe; start clears it when the recording
// cannot be opened.
inline std::atomic<bool> IS_RECORDING{false};
// True while the transcription task runs; the triggers start nothing then.
inline std::atomic<bool> IS_TRANSCRIBING{false};

// Recordings shorter than this are not uploaded on the trigger path.
inline constexpr double kMinDuration = 1.0;

// Whether a dictation may start: a token is stored and, when it is a JWT
// whose payload carries an integer `exp`, that time lies in the future. On
// false "transcription-error" "Not logged in" has been emitted. Trigger's thread.
bool require_auth(fw::AppHandle app);

// Opens a recording on the managed AudioState and announces it; every
// failure is written, reported, emitted, and clears IS_RECORDING. Trigger's thread.
void start(fw::AppHandle app);

// Stops the recording; when it lasted 1.0 s or more, sets IS_TRANSCRIBING and
// hands the recording to the transcription task on the async runtime without
// waiting for it (the task is started with the stop, and reads the settings
// and the token meanwhile). Trigger's thread.
void stop_and_transcribe(fw::AppHandle app);

// any thread. The expiry rule of require_auth for a stored token at Unix time
// `now` (seconds): false only for a three-piece token whose payload decodes
// (URL-safe base64, no padding, strict) to a JSON object whose "exp" is a
// non-negative integer written without fraction or exponent and <= now.
bool token_allows_start(std::string_view token, uint64_t now);

}  // namespace hotkey
