/*
 * Uploads recorded audio to the transcription service and turns its answer into text or an error
 * message. Responses pass through a strict JSON parser whose Builder marks a member repeated
 * within an object as a binary value. Record then reads envelopes that may be objects or
 * fixed-length positional arrays, and it reports such markers as duplicates. upload_outcome maps
 * transport failures, error envelopes and success envelopes to one Result. The command bodies read
 * settings and token, send asynchronously, and deliver an Answer, with blocking forms that wait on
 * a promise.
 */
#include "src/transcribe.hpp"

#include "base/text.hpp"

#include "base/strict_json.hpp"

#include "platform/http.hpp"
#include "src/auth.hpp"
#include "src/config.hpp"
#include "src/product.hpp"

#include <fmt/format.h>

#include <future>
#include <memory>
#include <utility>

namespace transcribe {

using nlohmann::json;
namespace http = platform::http;

// ---------------------------------------------------------------------------
// Body parsing

namespace envelope {

namespace {

// serde_json's limit, which the service's own clients are used to.
constexpr std::size_t kMaxDepth = 128;

// Builds the value like nlohmann's own DOM builder, except that a key met a
// second time in the same object turns that member into a binary value (the
// marker) and the later values under it are dropped unread.
class Builder {
 public:
  using number_integer_t = json::number_integer_t;
  using number_unsigned_t = json::number_unsigned_t;
  using number_float_t = json::number_float_t;
  using string_t = json::string_t;
  using binary_t = json::binary_t;

  // SAX events for scalars: each one becomes a value through put, unless it is being dropped.
  bool null() { return put(nullptr); }
  bool boolean(bool v) { return put(v); }
  bool number_integer(number_integer_t v) { return put(v); }
  bool number_unsigned(number_unsigned_t v) { return put(v); }
  bool number_float(number_float_t v, const string_t&) { return put(v); }
  bool string(string_t& v) { return put(std::move(v)); }
  // Binary is refused from the input, so any binary value in the result can only be the
  // repeated-member marker.
  bool binary(binary_t&) { return refuse("unexpected binary value"); }
  bool start_object(std::size_t) { return open(json::object()); }
  bool end_object() { return close(); }
  bool start_array(std::size_t) { return open(json::array()); }
  bool end_array() { return close(); }

  // Within a dropped value keys are ignored. Otherwise a key is looked up in the innermost open
  // object, which must be an object, since only objects produce key events.
  bool key(string_t& k) {
    if (skip_depth_ > 0) return true;
    json& object = *frames_.back();
    if (auto it = object.find(k); it != object.end()) {
      *it = json::binary({});
      // Example {"a":1,"a":{"b":2}}: the second "a" turns 1 into the marker, and the object that
      // follows is opened with skip_depth_ 1, so "b" and 2 are ignored and end_object brings the
      // depth back to 0. Any third "a" finds the marker and leaves it as it is.
      skip_next_ = true;
      return true;
    }
    // object[k] creates the member as null; place fills it when the value arrives.
    pending_ = &object[k];
    return true;
  }

  // Strips nlohmann's "[json.exception…] " tag, so the message begins at the reason itself, and
  // then stops the parse.
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& ex) {
    std::string_view what = ex.what();
    if (auto pos = what.find("] "); what.starts_with("[json.exception") && pos != std::string_view::npos)
      what.remove_prefix(pos + 2);
    return refuse(std::string(what));
  }

  json& root() { return root_; }
  const std::string& error() const { return error_; }

 private:
  // Keeps the reason, and returning false stops the SAX parser; parse_body hands the reason on.
  bool refuse(std::string why) {
    error_ = std::move(why);
    return false;
  }

  // Inside a dropped value only the nesting is followed.
  bool skipping() const { return skip_depth_ > 0; }

  // A scalar for a repeated key clears skip_next_ and is dropped. Every other scalar is placed.
  bool put(json v) {
    if (skipping()) return true;
    if (std::exchange(skip_next_, false)) return true;
    place(std::move(v));
    return true;
  }

  // A container for a repeated key starts a drop at depth 1, and each container nested inside it
  // adds one. Nothing inside is stored.
  bool open(json container) {
    if (skipping()) {
      ++skip_depth_;
      return true;
    }
    if (std::exchange(skip_next_, false)) {
      skip_depth_ = 1;
      return true;
    }
    // At most kMaxDepth containers may be open at once; the next one fails the parse.
    if (frames_.size() >= kMaxDepth) return refuse("nesting too deep");
    frames_.push_back(place(std::move(container)));
    return true;
  }

  // Mirrors open: it decrements while dropping, and otherwise closes the innermost container.
  bool close() {
    if (skipping()) {
      --skip_depth_;
      return true;
    }
    frames_.pop_back();
    return true;
  }

  // Puts a value at the root, at the end of the innermost array, or in the member slot the last
  // key made. It returns the value's new address for frames_.
  json* place(json v) {
    if (frames_.empty()) {
      root_ = std::move(v);
      return &root_;
    }
    json& top = *frames_.back();
    if (top.is_array()) {
      top.push_back(std::move(v));
      return &top.back();
    }
    *pending_ = std::move(v);
    return pending_;
  }

  json root_;
  // Open containers, innermost last. An array's element is only built while
  // it is the array's last one, so these pointers stay valid.
  std::vector<json*> frames_;
  // The member slot made by the latest key in the innermost object.
  json* pending_ = nullptr;
  bool skip_next_ = false;     // the next value belongs to a repeated key
  std::size_t skip_depth_ = 0;  // open containers of the value being dropped
  std::string error_;
};

// Names a value's type for error messages; the repeated-member marker gets its own wording.
std::string_view type_name(const json& v) {
  if (v.is_binary()) return "a repeated member";
  return v.type_name();
}

}  // namespace

// The root of a body the strict parser accepted, or the reason the parser or Builder gave for
// refusing it.
std::expected<json, std::string> parse_body(std::string_view body) {
  Builder builder;
  if (auto refused = qv::strict_json_sax(body, builder)) return std::unexpected(std::move(*refused));
  return std::move(builder.root());
}

// Accepts an object, or an array holding exactly `fields` values in field order. For example, [1]
// with fields 2 gives "an array of 1 values where 2 are needed", and a string gives "string where
// a record is needed".
std::expected<Record, std::string> Record::open(const json& value, std::size_t fields) {
  if (value.is_object()) return Record(value);
  if (value.is_array()) {
    if (value.size() != fields)
      return std::unexpected(fmt::format("an array of {} values where {} are needed", value.size(), fields));
    return Record(value);
  }
  return std::unexpected(fmt::format("{} where a record is needed", type_name(value)));
}

// Arrays are read by position and objects by key. A missing member and an explicit null both give
// nullptr, and a repeated member is an error rather than one of its values.
std::expected<const json*, std::string> Record::member(std::size_t index, std::string_view key) const {
  const json* v = nullptr;
  if (value_->is_array()) {
    v = &(*value_)[index];
  } else {
    auto it = value_->find(key);
    if (it == value_->end()) return nullptr;
    if (it->is_binary()) return std::unexpected(fmt::format("duplicate member `{}`", key));
    v = &*it;
  }
  return v->is_null() ? nullptr : v;
}

std::expected<bool, std::string> Record::required_bool(std::size_t index, std::string_view key) const {
  auto v = member(index, key);
  if (!v) return std::unexpected(std::move(v.error()));
  if (!*v) return std::unexpected(fmt::format("missing member `{}`", key));
  if (!(*v)->is_boolean()) return std::unexpected(fmt::format("`{}`: {} where a boolean is needed", key, type_name(**v)));
  return (*v)->get<bool>();
}

// Built on optional_string, so type and duplicate errors come out the same, with absence turned
// into "missing member".
std::expected<std::string, std::string> Record::required_string(std::size_t index, std::string_view key) const {
  auto v = optional_string(index, key);
  if (!v) return std::unexpected(std::move(v.error()));
  if (!*v) return std::unexpected(fmt::format("missing member `{}`", key));
  return std::move(**v);
}

std::expected<std::optional<std::string>, std::string> Record::optional_string(std::size_t index,
                                                                                std::string_view key) const {
  auto v = member(index, key);
  if (!v) return std::unexpected(std::move(v.error()));
  if (!*v) return std::optional<std::string>{};
  if (!(*v)->is_string()) return std::unexpected(fmt::format("`{}`: {} where a string is needed", key, type_name(**v)));
  return std::optional<std::string>((*v)->get<std::string>());
}

}  // namespace envelope

// ---------------------------------------------------------------------------
// Envelope readers

std::expected<ApiError, std::string> read_api_error(const json& value) {
  // The error record: [code, message] or {"code", "message"}, both optional.
  auto record = envelope::Record::open(value, 2);
  if (!record) return std::unexpected(std::move(record.error()));
  auto code = record->optional_string(0, "code");
  if (!code) return std::unexpected(std::move(code.error()));
  auto message = record->optional_string(1, "message");
  if (!message) return std::unexpected(std::move(message.error()));
  return ApiError{std::move(*code), std::move(*message)};
}

// The data record needs a transcript string; null or absent is an error.
std::expected<TranscriptionData, std::string> read_transcription_data(const json& value) {
  auto record = envelope::Record::open(value, 1);
  if (!record) return std::unexpected(std::move(record.error()));
  auto transcript = record->required_string(0, "transcript");
  if (!transcript) return std::unexpected(std::move(transcript.error()));
  return TranscriptionData{std::move(*transcript)};
}

// "success" must be a boolean. "error" is optional, but when present it must be a valid error
// record, and its faults are prefixed "`error`: ".
std::expected<ApiErrorResponse, std::string> read_error_response(std::string_view body) {
  auto doc = envelope::parse_body(body);
  if (!doc) return std::unexpected(std::move(doc.error()));
  auto record = envelope::Record::open(*doc, 2);
  if (!record) return std::unexpected(std::move(record.error()));
  ApiErrorResponse out;
  auto success = record->required_bool(0, "success");
  if (!success) return std::unexpected(std::move(success.error()));
  out.success = *success;
  auto error = record->member(1, "error");
  if (!error) return std::unexpected(std::move(error.error()));
  if (*error) {
    auto e = read_api_error(**error);
    if (!e) return std::unexpected("`error`: " + e.error());
    out.error = std::move(*e);
  }
  return out;
}

std::expected<ApiSuccessResponse<TranscriptionData>, std::string> read_transcription_response(std::string_view body) {
  return read_success_response<TranscriptionData>(body, read_transcription_data);
}

// Fills in for a message the service did not give.
std::string error_message_or_default(const std::optional<std::string>& message) {
  return message ? *message : std::string("Unknown error");
}

// Without a code, the HTTP status's text stands in its place.
std::string error_code_or_status(const std::optional<std::string>& code, int status) {
  return code ? *code : http::status_text(status);
}

// ---------------------------------------------------------------------------
// The upload

namespace {

// A multipart POST with the audio as the "file" part (Ogg, named recording.ogg) and the language
// as a plain field. Response bodies are capped at kMaxResponseBytes.
http::Request upload_request(std::vector<uint8_t> audio, std::string_view token, std::string_view api_url,
                             std::string_view language, const Timeouts& timeouts) {
  http::Request request;
  request.method = "POST";
  request.url = fmt::format("{}{}", product::api_base(api_url), product::kTranscribePath);
  request.headers.push_back({"Authorization", product::bearer(token)});
  http::MultipartBody form;
  form.parts.push_back({"file", std::move(audio), "recording.ogg", "audio/ogg"});
  form.parts.push_back({"language", std::string(language), std::nullopt, std::nullopt});
  request.body = std::move(form);
  request.timeout = timeouts.total;
  request.connect_timeout = timeouts.connect;
  request.max_body_bytes = kMaxResponseBytes;
  return request;
}

// What the service's answer (or the exchange's failure) means.
qv::Result<std::string> upload_outcome(const std::expected<http::Response, http::Error>& response) {
  if (!response) {
    // The client's own message may quote the URL; it stays underneath as the
    // cause and never reaches a boundary.
    qv::Error cause(response.error().message);
    // Transport failures are split by kind into three fixed messages, with the client's own text
    // kept only as the cause.
    if (response.error().kind == http::ErrorKind::Client) return qv::fail(std::move(cause), product::kClientBuildFailed);
    if (response.error().kind == http::ErrorKind::Body)
      return qv::fail(std::move(cause), "Failed to read transcription response body");
    return qv::fail(std::move(cause), "Failed to send transcription request");
  }
  const int status = response->status;
  const std::string body = response->text();

  // For a non-2xx status, a parsable envelope with an error wins. For example, 401 with
  // {"success":false,"error":{"code":"UNAUTHORIZED"}} gives "Transcription failed (UNAUTHORIZED):
  // Unknown error". Anything else falls back to the status text and the clipped raw body.
  if (!response->ok()) {
    // The service's text is bounded: the message reaches standard error, the
    // page and an error report sent back to the service.
    if (auto envelope = read_error_response(body); envelope && envelope->error) {
      return qv::fail(fmt::format("Transcription failed ({}): {}",
                                  qv::clip_peer_text(error_code_or_status(envelope->error->code, status)),
                                  qv::clip_peer_text(error_message_or_default(envelope->error->message))));
    }
    return qv::fail(fmt::format("Transcription request failed with status {}: {}", http::status_text(status),
                                qv::clip_peer_text(body)));
  }

  // A 2xx answer must parse, say success=true, carry data and have a non-empty transcript; the
  // checks run in that order, and the first one that fails decides the message.
  auto envelope = read_transcription_response(body);
  if (!envelope) return qv::fail(qv::Error(envelope.error()), "Failed to parse transcription response JSON");
  if (!envelope->success) return qv::fail("API returned success=false");
  if (!envelope->data) return qv::fail("Transcription response missing data field");
  if (envelope->data->transcript.empty()) return qv::fail("Transcription returned empty text");
  return std::move(envelope->data->transcript);
}

}  // namespace

// Blocking form: sends and maps the outcome on the calling thread.
qv::Result<std::string> transcribe_audio(std::vector<uint8_t> audio, std::string_view token,
                                         std::string_view api_url, std::string_view language,
                                         const Timeouts& timeouts) {
  return upload_outcome(http::send(upload_request(std::move(audio), token, api_url, language, timeouts)));
}

// The same request sent asynchronously; `done` is called from the HTTP client's callback with the
// mapped outcome.
void transcribe_audio_async(std::vector<uint8_t> audio, std::string_view token, std::string_view api_url,
                            std::string_view language, const Timeouts& timeouts,
                            std::function<void(qv::Result<std::string>)> done) {
  http::send_async(upload_request(std::move(audio), token, api_url, language, timeouts),
                   [done = std::move(done)](const std::expected<http::Response, http::Error>& response) {
                     done(upload_outcome(response));
                   });
}

// ---------------------------------------------------------------------------
// Command bodies

namespace {

// Separates a token store that could not be read (its error message) from one holding no token
// (kNoTokenMessage).
std::expected<std::string, std::string> stored_token() {
  auto token = auth::get_token();
  if (!token) return std::unexpected(token.error().message());
  if (!*token) return std::unexpected(std::string(kNoTokenMessage));
  return std::move(**token);
}

// The upload of `audio`; `done` hears the outcome on the HTTP client's thread.
void upload(std::vector<uint8_t> audio, const Answer& done) {
  // Settings and token are read on every upload, and the default Timeouts are used. A missing
  // token answers at once without sending anything.
  const config::Settings settings = config::load_settings();
  auto token = stored_token();
  if (!token) return done(std::unexpected(std::move(token.error())));
  transcribe_audio_async(std::move(audio), *token, settings.api_url, settings.language, Timeouts{},
                         [done](qv::Result<std::string> text) {
                           // Errors reach the Answer as their message text only.
                           if (!text) return done(std::unexpected(text.error().message()));
                           done(std::move(*text));
                         });
}

// A body's answer, waited for (the blocking forms of the commands).
std::expected<std::string, std::string> wait_for(const std::function<void(const Answer&)>& body) {
  // The promise is shared with the callback so it stays alive wherever `done` runs. future.get
  // blocks the caller until that callback sets it.
  auto answer = std::make_shared<std::promise<std::expected<std::string, std::string>>>();
  auto future = answer->get_future();
  body([answer](std::expected<std::string, std::string> r) { answer->set_value(std::move(r)); });
  return future.get();
}

}  // namespace

void transcribe_cmd(std::vector<uint8_t> audio, Answer done) { upload(std::move(audio), done); }

// "recording-stopped" is emitted as soon as the recording has stopped, before the length check, so
// a recording that is too short still emits it.
void stop_and_transcribe_cmd(fw::AppHandle app, audio::AudioState& state, Answer done) {
  auto recording = audio::stop_recording(state);
  if (!recording) return done(std::unexpected(recording.error().message()));
  (void)app.emit("recording-stopped");
  if (recording->duration < kMinCommandDuration) return done(std::unexpected(std::string("Recording too short")));
  upload(std::move(recording->ogg), done);
}

// Uploads a snapshot of the audio so far; the recording itself goes on.
void preview_transcribe_cmd(audio::AudioState& state, Answer done) {
  auto snapshot = audio::snapshot_audio(state);
  if (!snapshot) return done(std::unexpected(snapshot.error().message()));
  upload(std::move(snapshot->ogg), done);
}

// The blocking forms capture their arguments by reference, which holds because wait_for calls the
// body before it returns.
std::expected<std::string, std::string> transcribe_cmd(std::vector<uint8_t> audio) {
  return wait_for([&](const Answer& done) { transcribe_cmd(std::move(audio), done); });
}

std::expected<std::string, std::string> stop_and_transcribe_cmd(fw::AppHandle app, audio::AudioState& state) {
  return wait_for([&](const Answer& done) { stop_and_transcribe_cmd(app, state, done); });
}

std::expected<std::string, std::string> preview_transcribe_cmd(audio::AudioState& state) {
  return wait_for([&](const Answer& done) { preview_transcribe_cmd(state, done); });
}

}  // namespace transcribe
