#pragma once
// The transcription client: the product service's response envelopes with
// their strict readers, the upload of a recording to "/api/transcribe", and
// the bodies of the three transcription commands of the web interface's path.
//
// transcribe_audio keeps no state, emits nothing, writes nothing to standard
// error and touches no flag: its callers decide what a failure means.

#include "base/error.hpp"
#include "framework/app.hpp"
#include "src/audio.hpp"

#include <nlohmann/json.hpp>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace transcribe {

// ---- envelopes ------------------------------------------------------------------

struct ApiError {
  std::optional<std::string> code;
  std::optional<std::string> message;
  bool operator==(const ApiError&) const = default;
};

// A refused call. `success` is required but never examined.
struct ApiErrorResponse {
  bool success = false;
  std::optional<ApiError> error;
  bool operator==(const ApiErrorResponse&) const = default;
};

// A successful call carrying the call's payload record.
template <class T>
struct ApiSuccessResponse {
  bool success = false;
  std::optional<T> data;
  bool operator==(const ApiSuccessResponse&) const = default;
};

struct TranscriptionData {
  std::string transcript;
  bool operator==(const TranscriptionData&) const = default;
};

// The reading rules every envelope shares: a record is a JSON object whose
// listed members may come in any order (others are ignored), or an array of
// exactly its member values in table order; a listed member given twice or
// of another JSON type fails the read; null reads as absent.
namespace envelope {

// The whole body as one JSON value with only JSON white space around it.
// A key given twice in an object is kept as a binary value, which JSON text
// can never produce: a reader refuses it as a listed member and passes over
// it as an unlisted one. Nesting deeper than 128 levels is refused.
std::expected<nlohmann::json, std::string> parse_body(std::string_view body);

// One record, in object or array form. Views into `value`, which must outlive it.
class Record {
 public:
  // `value` is an object, or an array of exactly `fields` values.
  static std::expected<Record, std::string> open(const nlohmann::json& value, std::size_t fields);
  // The member at `index` (array form) or named `key` (object form): null
  // when absent or JSON null; an error when the key was given twice.
  std::expected<const nlohmann::json*, std::string> member(std::size_t index, std::string_view key) const;

  std::expected<bool, std::string> required_bool(std::size_t index, std::string_view key) const;
  std::expected<std::string, std::string> required_string(std::size_t index, std::string_view key) const;
  std::expected<std::optional<std::string>, std::string> optional_string(std::size_t index,
                                                                          std::string_view key) const;

 private:
  explicit Record(const nlohmann::json& value) : value_(&value) {}
  const nlohmann::json* value_;
};

}  // namespace envelope

// Readers over a value of a parsed body (envelope::parse_body).
std::expected<ApiError, std::string> read_api_error(const nlohmann::json& value);
std::expected<TranscriptionData, std::string> read_transcription_data(const nlohmann::json& value);

// Readers over a whole body text. The reason for a refusal is for tests and
// diagnostics only; callers map it to their own message.
std::expected<ApiErrorResponse, std::string> read_error_response(std::string_view body);

// `read_data` (const nlohmann::json&) -> std::expected<T, std::string> reads the payload record.
template <class T, class ReadData>
std::expected<ApiSuccessResponse<T>, std::string> read_success_response(std::string_view body, ReadData read_data) {
  auto doc = envelope::parse_body(body);
  if (!doc) return std::unexpected(std::move(doc.error()));
  auto record = envelope::Record::open(*doc, 2);
  if (!record) return std::unexpected(std::move(record.error()));
  ApiSuccessResponse<T> out;
  auto success = record->required_bool(0, "success");
  if (!success) return std::unexpected(std::move(success.error()));
  out.success = *success;
  auto data = record->member(1, "data");
  if (!data) return std::unexpected(std::move(data.error()));
  if (*data) {
    std::expected<T, std::string> payload = read_data(**data);
    if (!payload) return std::unexpected("`data`: " + payload.error());
    out.data = std::move(*payload);
  }
  return out;
}

std::expected<ApiSuccessResponse<TranscriptionData>, std::string> read_transcription_response(std::string_view body);

// The error's message, or "Unknown error" when absent (an empty one stays empty).
std::string error_message_or_default(const std::optional<std::string>& message);
// The error's code, or the status text ("404 Not Found") when absent.
std::string error_code_or_status(const std::optional<std::string>& code, int status);

// ---- the upload -----------------------------------------------------------------

// The request's limits. The defaults are the product's; tests shorten them.
struct Timeouts {
  std::chrono::milliseconds total{60'000};    // connecting until the body has been read
  std::chrono::milliseconds connect{10'000};
};

// A response body is read whole up to this size; beyond it the body counts
// as unreadable, so that a misbehaving service cannot exhaust memory.
inline constexpr std::size_t kMaxResponseBytes = 16u << 20;

// any thread (blocks; run it as a task of the async runtime). Uploads `audio`
// unchanged as the multipart part "file" ("recording.ogg", "audio/ogg") and
// `language` as the part "language" to `api_url` (trailing "/" removed)
// followed by "/api/transcribe", with the bearer token. Yields the transcript
// or an error whose message is one of the texts of the transcription client.
// The bytes are handed over, not copied: a long recording's stream is
// megabytes, and each copy of it costs milliseconds at the stop.
qv::Result<std::string> transcribe_audio(std::vector<uint8_t> audio, std::string_view token,
                                         std::string_view api_url, std::string_view language,
                                         const Timeouts& timeouts = {});

// ---- command bodies (async runtime) ------------------------------------------------

inline constexpr std::string_view kNoTokenMessage = "Not logged in \xE2\x80\x94 no auth token found";
// The web interface's path keeps recordings from 0.5 s on.
inline constexpr double kMinCommandDuration = 0.5;

// The same exchange without waiting: `done` hears the outcome on the HTTP
// client's own thread (at once, on the calling thread, when nothing could
// be sent). No thread of the caller waits for the service.
void transcribe_audio_async(std::vector<uint8_t> audio, std::string_view token, std::string_view api_url,
                            std::string_view language, const Timeouts& timeouts,
                            std::function<void(qv::Result<std::string>)> done);

// How the command bodies below answer: the transcript or the message.
using Answer = std::function<void(std::expected<std::string, std::string>)>;

// The bodies as the command table runs them: each returns once the upload
// is on its way (or has failed before it) and answers through `done`.
void transcribe_cmd(std::vector<uint8_t> audio, Answer done);
void stop_and_transcribe_cmd(fw::AppHandle app, audio::AudioState& state, Answer done);
void preview_transcribe_cmd(audio::AudioState& state, Answer done);

// The same, waiting for the answer.
// transcribe_cmd: the bytes given by the page.
std::expected<std::string, std::string> transcribe_cmd(std::vector<uint8_t> audio);
// stop_and_transcribe_cmd: stop, emit "recording-stopped", then upload.
std::expected<std::string, std::string> stop_and_transcribe_cmd(fw::AppHandle app, audio::AudioState& state);
// preview_transcribe_cmd: the recording so far; the recording goes on.
std::expected<std::string, std::string> preview_transcribe_cmd(audio::AudioState& state);

}  // namespace transcribe
