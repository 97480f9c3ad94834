#pragma once
// A small blocking HTTP client on libcurl: one request, one fresh easy
// handle, nothing kept between calls. TLS uses the system's trust store (or
// a given CA file) and always verifies the peer and the host name.
//
// Failures are kept apart by how far the exchange got: no client could be
// created, the request could not be built (nothing was sent either way), no
// response head arrived (no connection, TLS failure, timeout), or the head
// arrived but the body could not be read.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace platform::http {

struct Header {
  std::string name;
  std::string value;
  bool operator==(const Header&) const = default;
};

// Bodies. A request without one sends none.
struct RawBody {
  std::string bytes;
  std::string content_type;  // empty: no Content-Type header is added
};
struct JsonBody {
  std::string text;  // sent as "application/json"
};
struct Part {
  std::string name;
  // A text, or bytes handed over to the request (a recording's stream):
  // libcurl reads either where the request holds it, never from a copy.
  std::variant<std::string, std::vector<uint8_t>> data;
  std::optional<std::string> file_name;   // filename="..." when set
  std::optional<std::string> content_type;
};
struct MultipartBody {
  std::vector<Part> parts;  // sent as multipart/form-data, in this order
};
using Body = std::variant<std::monostate, RawBody, JsonBody, MultipartBody>;

struct ResponseHead {
  int status = 0;
  std::vector<Header> headers;  // as received, in order (the final response's)
};

struct Request {
  std::string method = "GET";
  std::string url;                // http or https only
  std::vector<Header> headers;    // sent in this order after the client's own
  Body body;
  // Zero means no limit. `timeout` covers the whole exchange, from
  // connecting until the body has been read.
  std::chrono::milliseconds timeout{0};
  std::chrono::milliseconds connect_timeout{0};
  std::optional<std::size_t> max_body_bytes;  // a larger body is a body failure
  // Redirects are not followed unless asked for. When followed, an
  // Authorization (or Cookie) header is never sent on to another host.
  bool follow_redirects = false;
  int max_redirects = 10;
  // Trust only this CA bundle instead of the system's (tests, pinned hosts).
  std::optional<std::filesystem::path> ca_file;
  // Decides, once the final head has arrived, whether the body is read; a
  // body not read is empty and Response::body_read is false. Unset: always.
  std::function<bool(const ResponseHead&)> want_body;
};

struct Response {
  int status = 0;
  std::vector<Header> headers;
  std::string body;  // bytes as received (after content decoding)
  bool body_read = true;

  // "200 OK"; "599 <unknown status code>" where no standard phrase exists.
  std::string status_text() const;
  bool ok() const { return status >= 200 && status <= 299; }
  // The first header of that name (names compare case-insensitively).
  std::optional<std::string_view> header(std::string_view name) const;
  // The body decoded by the Content-Type charset (UTF-8 when none or
  // unknown), undecodable bytes replaced with U+FFFD.
  std::string text() const;
};

enum class ErrorKind {
  Client,   // no client could be created (libcurl, a handle): nothing was sent
  Build,    // bad method, URL or header value: nothing was sent
  Connect,  // no response head: connection, TLS, timeout before the head
  Body,     // the head arrived, the body could not be read (or was too large)
};

struct Error {
  ErrorKind kind;
  std::string message;               // for diagnostics; never a header value
  std::optional<ResponseHead> head;  // set for Body
};

// any thread. Blocks until the exchange ends.
std::expected<Response, Error> send(const Request& request);

// The outcome of an exchange, handed to its caller.
using Callback = std::function<void(std::expected<Response, Error>)>;

// any thread. Starts the exchange and returns at once; nothing waits for the
// network but the client's own "http-client" thread, which serves every
// exchange in flight and ends once none is left (the next one starts it
// again). `done` runs once, on that thread (or at once on the calling thread
// when the request cannot be built); it should hand lasting work elsewhere.
// Timeouts, messages and the request are those of send().
void send_async(Request request, Callback done);

// any thread. "404 Not Found"; the reason is "<unknown status code>" for a
// number without a standard phrase.
std::string status_text(int status);
// any thread. The standard reason phrase, or nullopt.
std::optional<std::string_view> reason_phrase(int status);

// any thread. Whether a header value can be sent: visible ASCII, space,
// tab and bytes 0x80 to 0xFF; never a control character such as a line break.
bool valid_header_value(std::string_view value);
// any thread. A header name (or method) is a non-empty RFC 9110 token.
bool valid_token(std::string_view name);

// any thread. `bytes` decoded from `charset` (a label such as "utf-8" or
// "iso-8859-1"; empty or unknown labels mean UTF-8) to UTF-8, with each
// undecodable sequence replaced by U+FFFD and a leading byte-order mark of
// that encoding dropped.
std::string decode_text(std::string_view bytes, std::string_view charset);

}  // namespace platform::http
