#include "src/commands.hpp"

#include "src/audio.hpp"

namespace lib {

namespace {

// A body's answer at the boundary: the value as JSON, or the plain message.
template <class T>
fw::CommandResult to_result(std::expected<T, std::string> r) {
  if (!r) return std::unexpected(std::move(r.error()));
  if constexpr (std::is_same_v<T, fw::Json>)
    return std::move(*r);
  else
    return fw::Json(std::move(*r));
}

}  // namespace

fw::CommandTable command_table() {
  using fw::AppHandle;
  using fw::State;
  using audio::AudioState;
  fw::CommandTable t;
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
  return t;
}

}  // namespace lib
