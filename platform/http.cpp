#include "platform/http.hpp"

#include "base/text.hpp"

#include <curl/curl.h>
#include <pthread.h>
#include <iconv.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>
#include <unordered_map>

#include <fmt/format.h>

namespace platform::http {

namespace {

char lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

bool iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (lower(a[i]) != lower(b[i])) return false;
  return true;
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n'))
    s.remove_suffix(1);
  return s;
}

// ---------------------------------------------------------------------------
// Text decoding

void put_utf8(std::string& out, uint32_t cp) {
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";

// UTF-8 with each maximal invalid subpart replaced by one U+FFFD, as
// browsers (and the Encoding Standard) do; a leading byte-order mark goes.
std::string decode_utf8(std::string_view in) {
  if (in.starts_with("\xEF\xBB\xBF")) in.remove_prefix(3);
  return qv::utf8_lossy(in);
}

constexpr std::array<uint16_t, 32> kWindows1252High{
    0x20AC, 0x0081, 0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021, 0x02C6, 0x2030, 0x0160,
    0x2039, 0x0152, 0x008D, 0x017D, 0x008F, 0x0090, 0x2018, 0x2019, 0x201C, 0x201D, 0x2022,
    0x2013, 0x2014, 0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0x009D, 0x017E, 0x0178};

// The Encoding Standard reads ASCII and ISO-8859-1 labels as windows-1252.
std::string decode_windows1252(std::string_view in) {
  std::string out;
  out.reserve(in.size());
  for (unsigned char c : in) {
    if (c >= 0x80 && c <= 0x9F)
      put_utf8(out, kWindows1252High[c - 0x80]);
    else
      put_utf8(out, c);
  }
  return out;
}

std::string decode_utf16(std::string_view in, bool big_endian) {
  auto unit = [&](size_t i) -> uint16_t {
    auto a = static_cast<unsigned char>(in[i]), b = static_cast<unsigned char>(in[i + 1]);
    return big_endian ? static_cast<uint16_t>(a << 8 | b) : static_cast<uint16_t>(b << 8 | a);
  };
  size_t i = 0;
  if (in.size() >= 2 && unit(0) == 0xFEFF) i = 2;
  std::string out;
  while (i + 1 < in.size()) {
    uint16_t u = unit(i);
    i += 2;
    if (u >= 0xD800 && u <= 0xDBFF) {
      if (i + 1 < in.size()) {
        uint16_t v = unit(i);
        if (v >= 0xDC00 && v <= 0xDFFF) {
          i += 2;
          put_utf8(out, 0x10000 + ((uint32_t(u) - 0xD800) << 10) + (v - 0xDC00));
          continue;
        }
      }
      out += kReplacement;
    } else if (u >= 0xDC00 && u <= 0xDFFF) {
      out += kReplacement;
    } else {
      put_utf8(out, u);
    }
  }
  if (i < in.size()) out += kReplacement;  // an odd byte at the end
  return out;
}

// Any other label iconv knows; nullopt when it does not.
std::optional<std::string> decode_iconv(std::string_view in, const std::string& label) {
  iconv_t cd = ::iconv_open("UTF-8", label.c_str());
  if (cd == reinterpret_cast<iconv_t>(-1)) return std::nullopt;
  std::string out;
  std::array<char, 4096> buf{};
  char* src = const_cast<char*>(in.data());
  size_t left = in.size();
  while (left > 0) {
    char* dst = buf.data();
    size_t room = buf.size();
    size_t r = ::iconv(cd, &src, &left, &dst, &room);
    out.append(buf.data(), static_cast<size_t>(dst - buf.data()));
    if (r != static_cast<size_t>(-1)) continue;
    if (errno == E2BIG) continue;
    out += kReplacement;
    if (errno == EINVAL) break;  // incomplete sequence at the end
    ++src;                       // EILSEQ: skip the byte that cannot start one
    --left;
    ::iconv(cd, nullptr, nullptr, nullptr, nullptr);
  }
  ::iconv_close(cd);
  return decode_utf8(out);  // also drops a byte-order mark iconv passed on
}

std::string charset_of(std::optional<std::string_view> content_type) {
  if (!content_type) return {};
  std::string_view rest = *content_type;
  for (;;) {
    auto semi = rest.find(';');
    if (semi == std::string_view::npos) return {};
    rest.remove_prefix(semi + 1);
    std::string_view param = rest.substr(0, rest.find(';'));
    auto eq = param.find('=');
    if (eq == std::string_view::npos) continue;
    if (!iequals(trim(param.substr(0, eq)), "charset")) continue;
    std::string_view value = trim(param.substr(eq + 1));
    if (value.size() >= 2 && value.front() == '"' && value.back() == '"') value = value.substr(1, value.size() - 2);
    return std::string(value);
  }
}

// ---------------------------------------------------------------------------
// curl plumbing

// Whether libcurl could set itself up (its TLS library among the rest).
bool global_init() {
  static std::once_flag once;
  static CURLcode result = CURLE_FAILED_INIT;
  std::call_once(once, [] { result = curl_global_init(CURL_GLOBAL_DEFAULT); });
  return result == CURLE_OK;
}

struct CurlDeleter {
  void operator()(CURL* c) const { curl_easy_cleanup(c); }
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
  void operator()(curl_mime* m) const { curl_mime_free(m); }
  void operator()(CURLU* u) const { curl_url_cleanup(u); }
};

struct Exchange {
  const Request* request = nullptr;
  ResponseHead head;              // the head being received
  bool head_done = false;         // the final head has arrived
  bool skip_body = false;         // want_body said no
  bool too_large = false;
  bool has_location = false;
  std::string body;
};

size_t on_header(char* data, size_t size, size_t count, void* user) {
  auto* ex = static_cast<Exchange*>(user);
  const size_t n = size * count;
  std::string_view line(data, n);
  if (line.starts_with("HTTP/")) {
    // A new response (after 1xx, a followed redirect or a proxy's answer to
    // CONNECT) starts over: its head, and the decision on its body.
    ex->head = ResponseHead{};
    ex->has_location = false;
    ex->head_done = false;
    ex->skip_body = false;
    auto sp = line.find(' ');
    if (sp != std::string_view::npos) ex->head.status = std::atoi(std::string(line.substr(sp + 1, 3)).c_str());
    return n;
  }
  if (ex->head_done) return n;  // trailers after a chunked body
  std::string_view t = trim(line);
  if (t.empty()) {
    int s = ex->head.status;
    bool redirect_followed = ex->request->follow_redirects && s >= 300 && s <= 399 && ex->has_location;
    if (s >= 200 && !redirect_followed) {
      ex->head_done = true;
      if (ex->request->want_body && !ex->request->want_body(ex->head)) {
        // The exchange ends with the head: a body that is slow to come (or
        // never comes) must not hold the caller until the timeout.
        ex->skip_body = true;
        return 0;
      }
    }
    return n;
  }
  if ((line.front() == ' ' || line.front() == '\t') && !ex->head.headers.empty()) {
    ex->head.headers.back().value += ' ';  // an obsolete folded line
    ex->head.headers.back().value += t;
    return n;
  }
  auto colon = t.find(':');
  if (colon == std::string_view::npos) return n;
  Header h{std::string(trim(t.substr(0, colon))), std::string(trim(t.substr(colon + 1)))};
  if (iequals(h.name, "location")) ex->has_location = true;
  ex->head.headers.push_back(std::move(h));
  return n;
}

size_t on_body(char* data, size_t size, size_t count, void* user) {
  auto* ex = static_cast<Exchange*>(user);
  const size_t n = size * count;
  if (ex->skip_body) return 0;  // ends the transfer; not an error for us
  if (ex->request->max_body_bytes && ex->body.size() + n > *ex->request->max_body_bytes) {
    ex->too_large = true;
    return 0;
  }
  ex->body.append(data, n);
  return n;
}

// Where libcurl reads one multipart part from: the request's own bytes.
// curl_mime_data would copy them first: for an hour's recording, megabytes
// of freshly touched pages at the stop.
struct PartReader {
  std::string_view bytes;
  size_t at = 0;
};

size_t read_part(char* buffer, size_t size, size_t count, void* arg) {
  auto* r = static_cast<PartReader*>(arg);
  const size_t n = std::min(size * count, r->bytes.size() - r->at);
  std::memcpy(buffer, r->bytes.data() + r->at, n);
  r->at += n;
  return n;
}

// libcurl rewinds a part before it sends the form again (a retried request).
int seek_part(void* arg, curl_off_t offset, int origin) {
  auto* r = static_cast<PartReader*>(arg);
  if (origin != SEEK_SET || offset < 0 || static_cast<uint64_t>(offset) > r->bytes.size())
    return CURL_SEEKFUNC_CANTSEEK;
  r->at = static_cast<size_t>(offset);
  return CURL_SEEKFUNC_OK;
}

constexpr size_t kDefaultUploadBuffer = 64 * 1024;
constexpr size_t kLargeUploadBuffer = 1024 * 1024;

std::string_view bytes_of(const Part& part) {
  return std::visit(
      [](const auto& data) { return std::string_view(reinterpret_cast<const char*>(data.data()), data.size()); },
      part.data);
}

Error build_error(std::string message) { return Error{ErrorKind::Build, std::move(message), std::nullopt}; }
Error client_error(std::string message) { return Error{ErrorKind::Client, std::move(message), std::nullopt}; }

bool has_header(const std::vector<Header>& headers, std::string_view name) {
  return std::any_of(headers.begin(), headers.end(), [&](const Header& h) { return iequals(h.name, name); });
}

bool printable_field(std::string_view s) {
  return std::none_of(s.begin(), s.end(), [](char c) {
    auto u = static_cast<unsigned char>(c);
    return u < 0x20 || u == 0x7F;
  });
}

}  // namespace

// ---------------------------------------------------------------------------

std::optional<std::string_view> reason_phrase(int status) {
  switch (status) {
    case 100: return "Continue";
    case 101: return "Switching Protocols";
    case 102: return "Processing";
    case 200: return "OK";
    case 201: return "Created";
    case 202: return "Accepted";
    case 203: return "Non Authoritative Information";
    case 204: return "No Content";
    case 205: return "Reset Content";
    case 206: return "Partial Content";
    case 207: return "Multi-Status";
    case 208: return "Already Reported";
    case 226: return "IM Used";
    case 300: return "Multiple Choices";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 303: return "See Other";
    case 304: return "Not Modified";
    case 305: return "Use Proxy";
    case 307: return "Temporary Redirect";
    case 308: return "Permanent Redirect";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 402: return "Payment Required";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 406: return "Not Acceptable";
    case 407: return "Proxy Authentication Required";
    case 408: return "Request Timeout";
    case 409: return "Conflict";
    case 410: return "Gone";
    case 411: return "Length Required";
    case 412: return "Precondition Failed";
    case 413: return "Payload Too Large";
    case 414: return "URI Too Long";
    case 415: return "Unsupported Media Type";
    case 416: return "Range Not Satisfiable";
    case 417: return "Expectation Failed";
    case 418: return "I'm a teapot";
    case 421: return "Misdirected Request";
    case 422: return "Unprocessable Entity";
    case 423: return "Locked";
    case 424: return "Failed Dependency";
    case 426: return "Upgrade Required";
    case 428: return "Precondition Required";
    case 429: return "Too Many Requests";
    case 431: return "Request Header Fields Too Large";
    case 451: return "Unavailable For Legal Reasons";
    case 500: return "Internal Server Error";
    case 501: return "Not Implemented";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    case 504: return "Gateway Timeout";
    case 505: return "HTTP Version Not Supported";
    case 506: return "Variant Also Negotiates";
    case 507: return "Insufficient Storage";
    case 508: return "Loop Detected";
    case 510: return "Not Extended";
    case 511: return "Network Authentication Required";
    default: return std::nullopt;
  }
}

std::string status_text(int status) {
  return fmt::format("{} {}", status, reason_phrase(status).value_or("<unknown status code>"));
}

std::string Response::status_text() const { return http::status_text(status); }

std::optional<std::string_view> Response::header(std::string_view name) const {
  for (const Header& h : headers)
    if (iequals(h.name, name)) return std::string_view(h.value);
  return std::nullopt;
}

std::string Response::text() const { return decode_text(body, charset_of(header("content-type"))); }

std::string decode_text(std::string_view bytes, std::string_view charset) {
  std::string label;
  for (char c : trim(charset)) label.push_back(lower(c));
  if (label.empty() || label == "utf-8" || label == "utf8" || label == "unicode-1-1-utf-8") return decode_utf8(bytes);
  static constexpr std::array<std::string_view, 14> kLatin1{
      "us-ascii", "ascii",  "iso-8859-1", "iso8859-1", "iso_8859-1", "latin1",      "l1",
      "cp819",    "ibm819", "cp1252",     "x-cp1252",  "windows-1252", "csisolatin1", "iso-ir-100"};
  if (std::find(kLatin1.begin(), kLatin1.end(), label) != kLatin1.end()) return decode_windows1252(bytes);
  if (label == "utf-16le" || label == "utf-16") return decode_utf16(bytes, false);
  if (label == "utf-16be") return decode_utf16(bytes, true);
  if (auto other = decode_iconv(bytes, label)) return std::move(*other);
  return decode_utf8(bytes);
}

bool valid_token(std::string_view name) {
  if (name.empty()) return false;
  static constexpr std::string_view kExtra = "!#$%&'*+-.^_`|~";
  return std::all_of(name.begin(), name.end(), [](char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
           kExtra.find(c) != std::string_view::npos;
  });
}

bool valid_header_value(std::string_view value) {
  return std::all_of(value.begin(), value.end(), [](char c) {
    auto u = static_cast<unsigned char>(c);
    return u == '\t' || (u >= 0x20 && u != 0x7F);
  });
}

namespace {

// One exchange's handle and everything it points into, at a fixed address.
struct Transfer {
  Request owned;                   // the request of an asynchronous exchange
  const Request* request = nullptr;
  std::unique_ptr<CURLU, CurlDeleter> url;
  std::unique_ptr<CURL, CurlDeleter> curl;
  std::unique_ptr<curl_slist, CurlDeleter> headers;
  std::unique_ptr<curl_mime, CurlDeleter> mime;
  std::vector<PartReader> parts;   // one per multipart part, read in place
  char errbuf[CURL_ERROR_SIZE] = {};
  Exchange ex;
  Callback done;
};

// Builds the handle of `t->request`; an error when nothing can be sent.
std::optional<Error> prepare(Transfer& t) {
  const Request& request = *t.request;
  // The client first, as a caller builds it before its request.
  if (!global_init()) return client_error("could not create an HTTP client: libcurl did not initialise");
  t.curl.reset(curl_easy_init());
  if (!t.curl) return client_error("could not create an HTTP client");

  // Everything that can be refused before anything is sent.
  if (!valid_token(request.method)) return build_error("invalid HTTP method");
  t.url.reset(curl_url());
  auto& url = t.url;
  if (!url) return build_error("out of memory");
  if (request.url.empty() || !printable_field(request.url) ||
      curl_url_set(url.get(), CURLUPART_URL, request.url.c_str(), 0) != CURLUE_OK)
    return build_error("invalid URL");
  {
    char* scheme = nullptr;
    char* host = nullptr;
    bool ok = curl_url_get(url.get(), CURLUPART_SCHEME, &scheme, 0) == CURLUE_OK &&
              curl_url_get(url.get(), CURLUPART_HOST, &host, 0) == CURLUE_OK && host[0] != '\0' &&
              (iequals(scheme, "http") || iequals(scheme, "https"));
    curl_free(scheme);
    curl_free(host);
    if (!ok) return build_error("invalid URL: an http or https URL with a host is needed");
  }
  for (const Header& h : request.headers) {
    if (!valid_token(h.name)) return build_error("invalid header name");
    // The value is never quoted back: it may be a credential.
    if (!valid_header_value(h.value))
      return build_error(fmt::format("invalid value for header {}", h.name));
  }

  CURL* c = t.curl.get();
  char* errbuf = t.errbuf;
  Exchange& ex = t.ex;
  ex.request = &request;

  curl_easy_setopt(c, CURLOPT_ERRORBUFFER, errbuf);
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_CURLU, url.get());
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(c, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  // A proxy's "200 Connection established" is not the server's head.
  curl_easy_setopt(c, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
  curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, request.follow_redirects ? 1L : 0L);
  curl_easy_setopt(c, CURLOPT_MAXREDIRS, static_cast<long>(request.max_redirects));
  // Never hand Authorization to another host on a redirect.
  curl_easy_setopt(c, CURLOPT_UNRESTRICTED_AUTH, 0L);
  curl_easy_setopt(c, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(c, CURLOPT_SSL_VERIFYHOST, 2L);
  if (request.ca_file) {
    curl_easy_setopt(c, CURLOPT_CAINFO, request.ca_file->c_str());
    curl_easy_setopt(c, CURLOPT_CAPATH, nullptr);
  }
  curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, static_cast<long>(request.timeout.count()));
  curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(request.connect_timeout.count()));
  curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, on_header);
  curl_easy_setopt(c, CURLOPT_HEADERDATA, &ex);
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, on_body);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &ex);

  auto& headers = t.headers;
  auto add_header = [&](const std::string& line) {
    curl_slist* next = curl_slist_append(headers.get(), line.c_str());
    if (next) {
      headers.release();
      headers.reset(next);
    }
    return next != nullptr;
  };
  bool user_type = has_header(request.headers, "content-type");
  auto& mime = t.mime;

  if (const auto* raw = std::get_if<RawBody>(&request.body)) {
    if (!printable_field(raw->content_type)) return build_error("invalid content type");
    curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(raw->bytes.size()));
    curl_easy_setopt(c, CURLOPT_POSTFIELDS, raw->bytes.data());
    // Without a type of our own, curl would claim a form encoding.
    if (!user_type) add_header(raw->content_type.empty() ? "Content-Type:" : "Content-Type: " + raw->content_type);
  } else if (const auto* js = std::get_if<JsonBody>(&request.body)) {
    curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(js->text.size()));
    curl_easy_setopt(c, CURLOPT_POSTFIELDS, js->text.data());
    if (!user_type) add_header("Content-Type: application/json");
  } else if (const auto* mp = std::get_if<MultipartBody>(&request.body)) {
    mime.reset(curl_mime_init(c));
    t.parts.reserve(mp->parts.size());  // libcurl keeps their addresses
    for (const Part& p : mp->parts) {
      if (!printable_field(p.name) || (p.file_name && !printable_field(*p.file_name)) ||
          (p.content_type && !printable_field(*p.content_type)))
        return build_error("invalid multipart field");
      curl_mimepart* part = curl_mime_addpart(mime.get());
      curl_mime_name(part, p.name.c_str());
      PartReader& reader = t.parts.emplace_back(PartReader{bytes_of(p)});
      curl_mime_data_cb(part, static_cast<curl_off_t>(reader.bytes.size()), read_part, seek_part, nullptr, &reader);
      if (p.file_name) curl_mime_filename(part, p.file_name->c_str());
      if (p.content_type) curl_mime_type(part, p.content_type->c_str());
    }
    curl_easy_setopt(c, CURLOPT_MIMEPOST, mime.get());
    // libcurl sends what one read fills: 64 KiB by default, which for an
    // hour's stream (11 MB) is twice the time of reads up to 1 MiB.
    size_t bytes = 0;
    for (const PartReader& reader : t.parts) bytes += reader.bytes.size();
    if (bytes > kDefaultUploadBuffer)
      curl_easy_setopt(c, CURLOPT_UPLOAD_BUFFERSIZE, static_cast<long>(std::min(bytes, kLargeUploadBuffer)));
  }

  const bool has_body = !std::holds_alternative<std::monostate>(request.body);
  if (request.method == "GET" && !has_body) {
    curl_easy_setopt(c, CURLOPT_HTTPGET, 1L);
  } else if (request.method == "HEAD") {
    curl_easy_setopt(c, CURLOPT_NOBODY, 1L);
  } else if (request.method != "POST" || !has_body) {
    curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, request.method.c_str());
  }

  // No 100-continue round trip: servers answer the body directly.
  add_header("Expect:");
  for (const Header& h : request.headers)
    if (!add_header(h.value.empty() ? h.name + ";" : h.name + ": " + h.value))
      return build_error("out of memory");
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers.get());
  curl_easy_setopt(c, CURLOPT_PRIVATE, &t);
  return std::nullopt;
}

// The outcome of a finished transfer.
std::expected<Response, Error> conclude(Transfer& t, CURLcode rc) {
  const Request& request = *t.request;
  const char* errbuf = t.errbuf;
  Exchange& ex = t.ex;

  auto detail = [&] { return std::string(errbuf[0] ? errbuf : curl_easy_strerror(rc)); };
  if (ex.too_large)
    return std::unexpected(Error{ErrorKind::Body,
                                 fmt::format("response body larger than {} bytes", *request.max_body_bytes), ex.head});
  // Once the body is not wanted, how the aborted transfer reports itself
  // (a write error over HTTP/1, a stream error over HTTP/2) does not matter.
  const bool stopped_by_us = ex.skip_body;
  if (rc != CURLE_OK && !stopped_by_us) {
    if (ex.head_done) return std::unexpected(Error{ErrorKind::Body, detail(), ex.head});
    if (rc == CURLE_URL_MALFORMAT || rc == CURLE_UNSUPPORTED_PROTOCOL)
      return std::unexpected(build_error(detail()));
    // The exchange loop could not take the handle: no client to send with.
    if (rc == CURLE_FAILED_INIT) return std::unexpected(client_error(detail()));
    return std::unexpected(Error{ErrorKind::Connect, detail(), std::nullopt});
  }
  if (!ex.head_done) return std::unexpected(Error{ErrorKind::Connect, "no response", std::nullopt});

  Response response;
  response.status = ex.head.status;
  response.headers = std::move(ex.head.headers);
  response.body_read = !ex.skip_body;
  if (response.body_read) response.body = std::move(ex.body);
  return response;
}

// The event loop of every asynchronous exchange: one thread waits on all
// of their sockets at once, so a slow service holds no caller's thread. The
// thread runs while exchanges are in flight and ends with the last one; the
// next exchange starts it again.
class Loop {
 public:
  static Loop& instance() {
    // Never destroyed: exchanges may still be in flight when the process ends.
    static Loop* loop = new Loop();
    return *loop;
  }
  void add(std::unique_ptr<Transfer> t) {
    if (!multi_) {  // no loop to run exchanges on: no client
      finish(*t, CURLE_FAILED_INIT);
      return;
    }
    bool start = false;
    {
      std::lock_guard l(m_);
      incoming_.push_back(std::move(t));
      start = !serving_;
      serving_ = true;
    }
    if (!start) {
      curl_multi_wakeup(multi_);
      return;
    }
    try {
      std::thread([this] { run(); }).detach();
      return;
    } catch (const std::system_error&) {
    }
    // No thread to run them on: no client.
    std::vector<std::unique_ptr<Transfer>> stranded;
    {
      std::lock_guard l(m_);
      stranded.swap(incoming_);
      serving_ = false;
    }
    for (auto& s : stranded) finish(*s, CURLE_FAILED_INIT);
  }

 private:
  Loop() : multi_(curl_multi_init()) {}
  void run() {
    pthread_setname_np(pthread_self(), "http-client");
    std::unordered_map<CURL*, std::unique_ptr<Transfer>> running;
    for (;;) {
      std::vector<std::unique_ptr<Transfer>> fresh;
      {
        std::lock_guard l(m_);
        fresh.swap(incoming_);
        // Nothing in flight and nothing new: the thread ends, and the next
        // exchange (added under this lock) starts another.
        if (fresh.empty() && running.empty()) {
          serving_ = false;
          return;
        }
      }
      for (auto& t : fresh) {
        CURL* c = t->curl.get();
        if (curl_multi_add_handle(multi_, c) != CURLM_OK) {
          finish(*t, CURLE_FAILED_INIT);
          continue;
        }
        running.emplace(c, std::move(t));
      }
      int still = 0;
      curl_multi_perform(multi_, &still);
      int queued = 0;
      while (CURLMsg* msg = curl_multi_info_read(multi_, &queued)) {
        if (msg->msg != CURLMSG_DONE) continue;
        CURL* c = msg->easy_handle;
        const CURLcode rc = msg->data.result;
        curl_multi_remove_handle(multi_, c);
        auto it = running.find(c);
        if (it == running.end()) continue;
        std::unique_ptr<Transfer> t = std::move(it->second);
        running.erase(it);
        finish(*t, rc);
      }
      if (!running.empty()) curl_multi_poll(multi_, nullptr, 0, 1000, nullptr);
    }
  }
  static void finish(Transfer& t, CURLcode rc) {
    try {
      t.done(conclude(t, rc));
    } catch (...) {
      // A caller's completion must not end the loop of every other exchange.
    }
  }

  CURLM* multi_;
  std::mutex m_;
  std::vector<std::unique_ptr<Transfer>> incoming_;
  bool serving_ = false;  // a thread runs the loop (under m_)
};

}  // namespace

std::expected<Response, Error> send(const Request& request) {
  Transfer t;
  t.request = &request;
  if (auto refused = prepare(t)) return std::unexpected(std::move(*refused));
  return conclude(t, curl_easy_perform(t.curl.get()));
}

void send_async(Request request, Callback done) {
  auto t = std::make_unique<Transfer>();
  t->owned = std::move(request);
  t->request = &t->owned;
  t->done = std::move(done);
  if (auto refused = prepare(*t)) {
    t->done(std::unexpected(std::move(*refused)));
    return;
  }
  Loop::instance().add(std::move(t));
}

}  // namespace platform::http
