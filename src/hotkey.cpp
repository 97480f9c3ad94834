#include "src/hotkey.hpp"

#include "base/base64.hpp"
#include "base/diag.hpp"
#include "src/audio.hpp"
#include "src/auth.hpp"
#include "src/clipboard.hpp"
#include "src/config.hpp"
#include "src/grammar_monitor.hpp"
#include "src/telemetry.hpp"
#include "src/transcribe.hpp"

#include <nlohmann/json.hpp>

#include <chrono>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace hotkey {

namespace {

constexpr std::string_view kNotLoggedIn = "Not logged in";

void emit(const fw::AppHandle& app, std::string_view event, fw::Json payload = nullptr) {
  (void)app.emit(event, std::move(payload));  // nobody to tell when the loop has ended
}

uint64_t unix_now() {
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  const auto secs = std::chrono::duration_cast<std::chrono::seconds>(since).count();
  return secs < 0 ? 0 : static_cast<uint64_t>(secs);
}

// Strict URL-safe base64 without padding: a padding character, a character
// outside the alphabet, a length of 4k+1 or non-zero unused bits all fail.
std::optional<std::string> decode_payload(std::string_view piece) {
  return qv::base64_decode(piece, qv::Base64::UrlNoPadding);
}

void on_answer(fw::AppHandle app, const config::Settings& settings, qv::Result<std::string> text, double duration);
void failed_or_handed_on(fw::AppHandle app, qv::Result<std::string> text, double duration);

// What the stop hands the transcription task.
struct Stopped {
  std::vector<uint8_t> ogg;
  double duration = 0;
};

// The transcription task: owns a copy of the handle and, once the stop
// hands them over, the stream and its duration. It starts with the stop,
// so that the settings and the token (the longest step before the upload)
// are read while the recording is being closed. A stop that hands nothing
// over (it failed, or the recording was too short) ends it unseen.
void transcription_task(fw::AppHandle app, std::future<Stopped> handed) {
  const config::Settings settings = config::load_settings();
  auto token = auth::get_token();
  auto stopped = fw::receive(handed);
  if (!stopped) return;
  std::vector<uint8_t>& ogg = stopped->ogg;
  const double duration = stopped->duration;
  if (!token) {
    IS_TRANSCRIBING.store(false);
    emit(app, "transcription-error", "Auth error: " + token.error().message());
    return;
  }
  if (!*token) {
    IS_TRANSCRIBING.store(false);
    emit(app, "transcription-error", std::string(kNotLoggedIn));
    return;
  }

  // No worker waits for the service: the rest goes on once it answers.
  transcribe::transcribe_audio_async(std::move(ogg), **token, settings.api_url, settings.language,
                                     transcribe::Timeouts{},
                                     [app, settings, duration](qv::Result<std::string> text) mutable {
                                       on_answer(app, settings, std::move(text), duration);
                                     });
}

bool agent_mode(const config::Settings& settings) {
  return settings.app_mode == "ai_chat" || settings.app_mode == "ai_paste";
}

// Reports go out as tasks of the runtime, wherever the failure was met.
void report_from_task(const fw::AppHandle& app, const std::string& message, std::optional<double> duration) {
  if (!app.runtime().spawn([message, duration] { telemetry::report_error(message, duration); }))
    telemetry::report_error(message, duration);
}

void clipboard_failed(const fw::AppHandle& app, const std::string& reason, double duration) {
  qv::eprintln("Clipboard failed: {}", reason);
  const std::string message = "Clipboard error: " + reason;
  report_from_task(app, message, duration);
  emit(app, "transcription-error", message);
}

// The paste task: the text is already on the clipboard, so it carries only
// the handle.
void paste_task(const fw::AppHandle& app) {
  auto pasted = clipboard::simulate_paste();
  if (pasted) return;
  qv::eprintln("Paste failed: {}", pasted.error().message());
  const std::string message = "Paste failed: " + pasted.error().message();
  telemetry::report_error(message, std::nullopt);
  emit(app, "transcription-error", message);
}

// On the main thread, where the clipboard and the keystrokes live.
void copy_and_paste(const fw::AppHandle& app, const std::string& text, double duration, bool auto_paste) {
  if (auto copied = clipboard::copy_to_clipboard(text); !copied)
    return clipboard_failed(app, copied.error().message(), duration);
  emit(app, "transcription-result", text);
  if (auto_paste) (void)app.run_on_main_thread([app] { paste_task(app); });
}

// The service's answer, on the HTTP client's thread, which must not wait.
// A transcript to copy goes straight to the main thread: one trip there
// for the copy, the result and the paste, where a task in between would
// cost a trip there for the copy and another for the paste. Everything
// else goes on as a task of the runtime.
void on_answer(fw::AppHandle app, const config::Settings& settings, qv::Result<std::string> text, double duration) {
  if (text && !agent_mode(settings)) {
    IS_TRANSCRIBING.store(false);
    grammar_monitor::GRAMMAR_MONITOR_PAUSED.store(false);
    auto posted = app.run_on_main_thread([app, text = *text, duration, paste = settings.auto_paste] {
      copy_and_paste(app, text, duration, paste);
    });
    if (!posted) {
      // No main thread to copy on any more: told as the copy's failure.
      const std::string reason = posted.error().message();
      if (!app.runtime().spawn([app, reason, duration] { clipboard_failed(app, reason, duration); }))
        clipboard_failed(app, reason, duration);
    }
    return;
  }
  auto rest = [app, text = std::move(text), duration]() mutable { failed_or_handed_on(app, std::move(text), duration); };
  // Only a runtime that is shutting down refuses; the flags must not stay set.
  if (!app.runtime().spawn(rest)) {
    IS_TRANSCRIBING.store(false);
    grammar_monitor::GRAMMAR_MONITOR_PAUSED.store(false);
  }
}

// An upload that failed, or a transcript for the agent modes, which hand it
// to the island's page to decide; on a task of the runtime.
void failed_or_handed_on(fw::AppHandle app, qv::Result<std::string> text, double duration) {
  IS_TRANSCRIBING.store(false);
  grammar_monitor::GRAMMAR_MONITOR_PAUSED.store(false);
  if (!text) {
    const std::string& message = text.error().message();
    qv::eprintln("Transcription failed: {}", message);
    telemetry::report_error(message, duration);
    emit(app, "transcription-error", message);
    return;
  }
  emit(app, "transcription-result", *text);
}

}  // namespace

bool token_allows_start(std::string_view token, uint64_t now) {
  std::vector<std::string_view> pieces;
  for (size_t at = 0;;) {
    const size_t dot = token.find('.', at);
    pieces.push_back(token.substr(at, dot == std::string_view::npos ? std::string_view::npos : dot - at));
    if (dot == std::string_view::npos) break;
    at = dot + 1;
  }
  if (pieces.size() != 3) return true;

  auto payload = decode_payload(pieces[1]);
  if (!payload) return true;

  // The reader would take a NUL byte for the end of its input, and it steps
  // over a leading byte-order mark, which is no JSON.
  if (payload->find('\0') != std::string::npos || payload->starts_with("\xEF\xBB\xBF")) return true;
  nlohmann::json claims;
  try {
    claims = nlohmann::json::parse(*payload);
  } catch (const std::exception&) {
    return true;
  }
  if (!claims.is_object()) return true;
  auto exp = claims.find("exp");
  // The reader keeps integers written without fraction or exponent as
  // integers, non-negative ones as unsigned; anything else (and one too large
  // for 64 bits, read as a float) is no expiry.
  if (exp == claims.end() || !exp->is_number_unsigned()) return true;
  return now < exp->get<uint64_t>();
}

bool require_auth(fw::AppHandle app) {
  auto token = auth::get_token();
  if (!token || !*token) {
    // A Keychain failure reads the same as no token: the user signs in again.
    emit(app, "transcription-error", std::string(kNotLoggedIn));
    return false;
  }
  if (!token_allows_start(**token, unix_now())) {
    emit(app, "transcription-error", std::string(kNotLoggedIn));
    return false;
  }
  return true;
}

void start(fw::AppHandle app) {
  auto started = audio::start_recording(app, app.state<audio::AudioState>());
  if (!started) {
    qv::eprintln("Failed to start recording: {}", started.error().message());
    const std::string message = "Mic error: " + started.error().message();
    telemetry::report_error(message, std::nullopt);
    emit(app, "transcription-error", message);
    IS_RECORDING.store(false);
    return;
  }
  emit(app, "recording-started");
  grammar_monitor::GRAMMAR_MONITOR_PAUSED.store(true);
  if (config::load_settings().auto_paste) (void)clipboard::prompt_accessibility_if_needed();
}

void stop_and_transcribe(fw::AppHandle app) {
  // Dropped unfulfilled when the stop ends without an upload.
  auto handover = std::make_shared<std::promise<Stopped>>();
  auto handed = std::make_shared<std::future<Stopped>>(handover->get_future());
  const bool spawned = app.runtime().spawn([app, handed] { transcription_task(app, std::move(*handed)); });

  auto recording = audio::stop_recording(app.state<audio::AudioState>());
  if (!recording) {
    qv::eprintln("Failed to stop recording: {}", recording.error().message());
    const std::string message = "Recording error: " + recording.error().message();
    telemetry::report_error(message, std::nullopt);
    emit(app, "transcription-error", message);
    return;
  }
  emit(app, "recording-stopped");

  const double duration = recording->duration;
  if (duration < kMinDuration) {
    telemetry::report_error("Recording too short", duration);
    emit(app, "transcription-error", std::string("Recording too short"));
    grammar_monitor::GRAMMAR_MONITOR_PAUSED.store(false);
    return;
  }

  emit(app, "transcribing-started");
  IS_TRANSCRIBING.store(true);
  if (!spawned) {
    // Only a runtime that is shutting down refuses a task. Left set, the flag
    // would keep every trigger from starting again.
    IS_TRANSCRIBING.store(false);
    grammar_monitor::GRAMMAR_MONITOR_PAUSED.store(false);
    qv::eprintln("Transcription failed: {}", "Failed to start transcription task");
    emit(app, "transcription-error", std::string("Failed to start transcription task"));
    return;
  }
  handover->set_value(Stopped{std::move(recording->ogg), duration});
}

}  // namespace hotkey
