#include "src/commands.hpp"

#include "src/ai_chat.hpp"
#include "src/audio.hpp"
#include "src/auth.hpp"
#include "src/clipboard.hpp"
#include "src/config.hpp"
#include "src/grammar_monitor.hpp"
#include "src/launch_at_login.hpp"
#include "src/tools.hpp"
#include "src/transcribe.hpp"
#include "src/windows.hpp"

// The settings argument is read with the settings file's own strict rules.
template <>
struct fw::ArgReader<config::Settings> {
  static std::expected<config::Settings, std::string> read(const fw::Json& v) {
    return config::settings_from_json(nlohmann::json(v));
  }
};

// A chat history element: an object with "role" and "content" strings, or
// the two strings as an array.
template <>
struct fw::ArgReader<ai_chat::ChatMessage> {
  static std::expected<ai_chat::ChatMessage, std::string> read(const fw::Json& v) {
    return ai_chat::read_chat_message(v);
  }
};

namespace lib {

namespace {

// A body's answer at the boundary: the value as JSON (nothing and an absent
// value as null), or the plain message.
fw::Json to_json(const config::Settings& s) { return fw::Json(config::settings_to_json(s)); }
fw::Json to_json(const auth::UserInfo& u) { return fw::Json(auth::user_info_to_json(u)); }
template <class T>
fw::Json to_json(const T& v) {
  return fw::Json(v);
}
template <class T>
fw::Json to_json(const std::optional<T>& v) {
  return v ? to_json(*v) : fw::Json(nullptr);
}

template <class T>
fw::CommandResult to_result(std::expected<T, std::string> r) {
  if (!r) return std::unexpected(std::move(r.error()));
  if constexpr (std::is_void_v<T>)
    return fw::Json(nullptr);
  else
    return to_json(*r);
}

}  // namespace

fw::CommandTable command_table() {
  using audio::AudioState;
  using fw::AppHandle;
  using fw::State;
  fw::CommandTable t;

  // settings and account
  t.async("logout", {}, [] { return to_result(auth::logout()); });
  t.async("get_user_info", {}, [](fw::Later later) {
    auth::get_user_info([later](std::expected<auth::UserInfo, std::string> r) { later(to_result(std::move(r))); });
  });
  t.async("get_auth_token", {}, [] { return to_result(auth::get_auth_token()); });
  t.async("save_auth_token", {"token"}, [](std::string token) { return to_result(auth::save_auth_token(token)); });
  t.async("has_auth_token_marker", {}, [] { return to_result(auth::has_auth_token_marker()); });
  t.async("get_settings_cmd", {}, [] { return to_result(config::get_settings_cmd()); });
  // The settings view's "Launch at login" switch takes effect as it is
  // saved, off included; a failure to apply it is a line on standard error,
  // the settings stay saved.
  t.async("save_settings_cmd", {"settings"}, [](config::Settings settings) {
    auto saved = config::save_settings_cmd(settings);
    if (saved) launch_at_login::apply(settings.launch_at_login);
    return to_result(std::move(saved));
  });

  // recording
  t.async("start_recording_cmd", {}, [](AppHandle app, State<AudioState> s) {
    return to_result(audio::start_recording_cmd(app, *s));
  });
  t.async("stop_recording_cmd", {}, [](AppHandle app, State<AudioState> s) {
    return to_result(audio::stop_recording_cmd(app, *s));
  });
  t.async("get_audio_level_cmd", {}, [](State<AudioState> s) -> fw::CommandResult {
    auto level = audio::get_audio_level_cmd(*s);
    if (!level) return std::unexpected(level.error());
    return audio::level_json(*level);
  });

  // transcription
  // The uploads answer when the service does; no worker waits for it.
  auto answer = [](fw::Later later) {
    return [later](std::expected<std::string, std::string> r) { later(to_result(std::move(r))); };
  };
  t.async("transcribe_cmd", {"audio"}, [answer](std::vector<uint8_t> audio, fw::Later later) {
    transcribe::transcribe_cmd(std::move(audio), answer(std::move(later)));
  });
  t.async("stop_and_transcribe_cmd", {}, [answer](AppHandle app, State<AudioState> s, fw::Later later) {
    transcribe::stop_and_transcribe_cmd(app, *s, answer(std::move(later)));
  });
  t.async("preview_transcribe_cmd", {}, [answer](State<AudioState> s, fw::Later later) {
    transcribe::preview_transcribe_cmd(*s, answer(std::move(later)));
  });

  // clipboard
  t.async("paste_text", {"text"}, [](AppHandle app, std::string text) {
    return to_result(clipboard::paste_text(app, std::move(text)));
  });
  t.async("get_selected_text_cmd", {}, [](AppHandle app) { return to_result(clipboard::get_selected_text_cmd(app)); });

  // windows: synchronous, on the main thread; each answers null
  const fw::CommandResult done = fw::Json(nullptr);
  t.sync("show_island", {}, [done](AppHandle app) { return show_island(app), done; });
  t.sync("hide_island", {}, [done](AppHandle app) { return hide_island(app), done; });
  t.sync("resize_island", {"width", "height"},
         [done](AppHandle app, double w, double h) { return resize_island(app, w, h), done; });
  t.sync("resize_float_window", {"width", "height"},
         [done](AppHandle app, double w, double h) { return resize_float_window(app, w, h), done; });
  t.sync("drag_float_window", {"dx", "dy"},
         [done](AppHandle app, double dx, double dy) { return drag_float_window(app, dx, dy), done; });
  t.sync("drag_island_window", {"dx", "dy"},
         [done](AppHandle app, double dx, double dy) { return drag_island_window(app, dx, dy), done; });
  t.sync("drag_end", {}, [done] { return drag_end(), done; });

  // assistant: chat, speech, desktop tools and grammar suggestions
  // The chat answers when the service (or gateway) does; no worker waits for it.
  t.async("ai_chat_cmd", {"message", "history", "systemPrompt"},
          [answer](std::string message, std::vector<ai_chat::ChatMessage> history, std::optional<std::string> prompt,
                   fw::Later later) {
            ai_chat::ai_chat_cmd(std::move(message), std::move(history), std::move(prompt), answer(std::move(later)));
          });
  t.async("speak_text_cmd", {"text", "voice"}, [](std::string text, std::optional<std::string> voice) {
    ai_chat::speak_text_cmd(std::move(text), std::move(voice));
    return fw::CommandResult(fw::Json(nullptr));
  });
  t.sync("get_active_app", {}, [] { return to_result(tools::get_active_app()); });
  t.sync("take_screenshot_cmd", {}, [] { return to_result(tools::take_screenshot_cmd()); });
  t.async("accept_grammar_suggestion", {"correctedText"}, [](AppHandle app, std::string corrected) {
    return to_result(grammar_monitor::accept_grammar_suggestion(app, std::move(corrected)));
  });
  return t;
}

}  // namespace lib
