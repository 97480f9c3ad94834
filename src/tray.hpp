#pragma once
// The tray menu (mode, auto-paste, record, web site, quit), its menu-event
// handler and the record item's listeners that mirror the recording state.

#include "framework/app.hpp"

#include <string_view>

namespace lib {

inline constexpr std::string_view kTrayId = "main-tray";

inline constexpr std::string_view kStartRecording = "Start Recording";
inline constexpr std::string_view kStopRecording = "Stop Recording";
inline constexpr std::string_view kTranscribing = "Transcribing...";
inline constexpr std::string_view kLoginRequired = "Login Required";

// The menu, top to bottom, with `auto_paste` for the auto-paste item.
fw::MenuModel tray_menu(bool auto_paste);

// The menu-event handler. main thread.
void on_tray_menu_event(fw::AppHandle app, const std::string& item_id);

// Registers the record item's listeners of "recording-started",
// "recording-stopped", "transcription-result" and "transcription-error".
void listen_record_item(fw::AppHandle app);
// Registers the listener of "auth-token-received": "Start Recording", enabled.
void listen_sign_in(fw::AppHandle app);

}  // namespace lib
