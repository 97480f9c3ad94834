/*
 * Builds the tray menu's model, sends each menu click to its action, and keeps the record item's
 * label in step with the recording through event listeners. tray_menu only sets the starting
 * labels. After that, listen_record_item and listen_sign_in rewrite the record item as app events
 * arrive, so the record click just toggles and leaves the label to those events.
 */
#include "src/tray.hpp"

#include "base/diag.hpp"
#include "src/app_ref.hpp"
#include "src/config.hpp"
#include "src/deep_links.hpp"
#include "src/triggers.hpp"

namespace lib {

namespace {

using Kind = fw::MenuItemModel::Kind;

std::string_view auto_paste_text(bool on) { return on ? "Auto-paste: On" : "Auto-paste: Off"; }

void auto_paste_clicked(fw::AppHandle app) {
  auto item = app.menu_item("auto_paste");
  // The new state is read back from the item, not flipped here; when the item's model cannot be
  // read, it counts as on.
  auto model = item.get();
  bool checked = model ? model->checked : true;
  (void)item.set_text(std::string(auto_paste_text(checked)));
  // Loading all settings before saving keeps the other settings as stored; a failed save is only
  // logged, and the label already shows the new state.
  config::Settings settings = config::load_settings();
  settings.auto_paste = checked;
  if (auto saved = config::save_settings(settings); !saved)
    qv::eprintln("Failed to save auto_paste setting: {}", saved.error().message());
}

// The listener keeps `text` as a view, so it must outlive the app; the callers pass the header's
// constants.
void record_text_on(fw::AppHandle app, std::string event, std::string_view text) {
  app.listen(std::move(event), weak_listener(app, [text](fw::AppHandle a, const fw::Event&) {
               (void)a.menu_item("record").set_text(std::string(text));
             }));
}

}  // namespace

fw::MenuModel tray_menu(bool auto_paste) {
  // Made in the order auto-paste, mode, record, web site, quit, then the
  // separators; shown in the order below.
  fw::MenuItemModel auto_paste_item{Kind::Check, "auto_paste", std::string(auto_paste_text(auto_paste)), true, auto_paste};
  // The single mode item starts checked, and a click on it only checks it again.
  fw::MenuItemModel mode{Kind::Check, "mode_stt", "Mode: Dictation (STT)", true, true};
  fw::MenuItemModel record{Kind::Normal, "record", std::string(kStartRecording), true, false};
  fw::MenuItemModel panel{Kind::Normal, "panel", "Visit Website", true, false};
  fw::MenuItemModel quit{Kind::Normal, "quit", "Quit", true, false};
  fw::MenuItemModel separator{Kind::Separator, "", "", true, false};
  return fw::MenuModel{{mode, separator, auto_paste_item, record, separator, panel, separator, quit}};
}

void on_tray_menu_event(fw::AppHandle app, const std::string& id) {
  if (id == "quit") {
    app.exit(0);
  } else if (id == "panel") {
    open_website();
  } else if (id == "record") {
    toggle_recording(app);
  } else if (id == "mode_stt") {
    (void)app.menu_item("mode_stt").set_checked(true);
  } else if (id == "auto_paste") {
    auto_paste_clicked(app);
  }
}

void listen_record_item(fw::AppHandle app) {
  // A dictation goes started, stopped, then result or error, so the label reads Stop Recording,
  // then Transcribing..., then Start Recording again.
  record_text_on(app, "recording-started", kStopRecording);
  record_text_on(app, "recording-stopped", kTranscribing);
  record_text_on(app, "transcription-result", kStartRecording);
  record_text_on(app, "transcription-error", kStartRecording);
}

void listen_sign_in(fw::AppHandle app) {
  app.listen("auth-token-received", weak_listener(app, [](fw::AppHandle a, const fw::Event&) {
               auto record = a.menu_item("record");
               (void)record.set_text(std::string(kStartRecording));
               (void)record.set_enabled(true);
             }));
}

}  // namespace lib
