/*
 * Checks the platform::http client against loopback servers: Served wraps cpp-httplib for ordinary
 * exchanges, and RawServer is a bare TCP server for exact request bytes and broken, stalled or
 * redirecting answers. A Request names method, URL, headers, a JSON, raw or multipart body,
 * timeout, redirect and size limits, and a want_body callback that sees the head before the body;
 * send blocks, send_async reports to a callback on the client's own thread. Failures come back as
 * Build, Connect or Body errors, Body errors keeping the head. TLS cases use a fresh self-signed
 * certificate, directly and through a CONNECT tunnel.
 */
#include "platform/http.hpp"

#include "framework/runtime.hpp"
#include "tests/support/fixtures.hpp"
#include "tests/support/loopback.hpp"
#include "tests/support/product_service.hpp"

#include <arpa/inet.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

namespace http = platform::http;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

// cpp-httplib on loopback, on a port the system picks.
template <class S = httplib::Server>
struct Served {
  // Forwards any arguments to the server's constructor, so the same wrapper holds an SSLServer
  // built from certificate and key files.
  template <class... A>
  explicit Served(A&&... args) : server(std::forward<A>(args)...) {}
  // Binds before the listening thread starts so that port, and with it url(), is known as soon as
  // start returns; a failed bind leaves port at zero or below and ends the test at ASSERT_GT.
  void start() {
    qv::testing::fill_http_server_tables();
    port = server.bind_to_any_port("127.0.0.1");
    ASSERT_GT(port, 0);
    thread = std::thread([this] { server.listen_after_bind(); });
    // stop() is a no-op until the loop runs, so a quick test could hang.
    while (!server.is_running()) std::this_thread::sleep_for(1ms);
  }
  // Stops the loop and then joins its thread, so no route handler runs after the fixture's own
  // members are gone.
  ~Served() {
    server.stop();
    if (thread.joinable()) thread.join();
  }
  // The host may differ from the bound address: the TLS test asks for localhost to fail the name
  // check, and the redirect test reaches this server under another host name.
  std::string url(std::string_view path, std::string_view scheme = "http", std::string_view host = "127.0.0.1") const {
    return fmt::format("{}://{}:{}{}", scheme, host, port, path);
  }
  S server;
  // Zero until start binds, so a url() taken before start names port 0.
  int port = 0;
  std::thread thread;
};

// A bare TCP server for what cpp-httplib will not do: see the request's
// bytes in order, answer malformed or stalled responses. Each connection
// gets the request head and the socket.
class RawServer {
 public:
  using Handler = std::function<void(int fd, const std::string& request, const std::atomic<bool>& stop)>;
  // Opens the loopback listener and starts accepting on its own thread at once, so url() is usable
  // as soon as the constructor returns.
  explicit RawServer(Handler handler) : handler_(std::move(handler)) {
    const auto listener = qv::testing::listen_on_loopback(16);
    listen_fd_ = listener.fd;
    port_ = listener.port;
    acceptor_ = std::thread([this] { accept_loop(); });
  }
  // Setting stop_ first ends the accept loop and every handler waiting on a request head or in
  // wait_for_stop, so the joins return; the acceptor is joined before the connection threads
  // because it is the only thread that appends to connections_.
  ~RawServer() {
    stop_ = true;
    acceptor_.join();
    for (auto& t : connections_) t.join();
    ::close(listen_fd_);
  }
  std::string url(std::string_view path = "/") const { return fmt::format("http://127.0.0.1:{}{}", port_, path); }
  // Counts accepted sockets, not finished requests; the proxy test uses it to show that traffic
  // passed through.
  int connections() const { return accepted_.load(); }
  // Returns what the latest connection read before its handler ran, the head plus any body bytes
  // that came with it; mu_ guards it because connection threads write it.
  std::string last_request() {
    std::lock_guard lock(mu_);
    return last_;
  }

  // Loops because send may take only part of the buffer; MSG_NOSIGNAL keeps a peer that has hung
  // up from raising SIGPIPE, and an error or a zero return just stops sending without a report.
  static void send_all(int fd, std::string_view data) {
    while (!data.empty()) {
      ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
      if (n <= 0) return;
      data.remove_prefix(static_cast<size_t>(n));
    }
  }
  // Checks every 10 ms, so a stalled handler ends soon after the server's destructor sets the
  // flag.
  static void wait_for_stop(const std::atomic<bool>& stop) {
    while (!stop.load()) std::this_thread::sleep_for(10ms);
  }

 private:
  // The 20 ms poll lets the loop notice stop_ while no connection arrives. Each accepted socket
  // gets a thread that reads the head, records it, runs the handler and closes the socket.
  void accept_loop() {
    while (!stop_) {
      pollfd p{listen_fd_, POLLIN, 0};
      if (::poll(&p, 1, 20) <= 0) continue;
      int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) continue;
      ++accepted_;
      connections_.emplace_back([this, fd] {
        std::string req;
        char buf[4096];
        // Reading stops at the first blank line or when stop_ is set; bytes past the blank line
        // stay in req, and read_request takes them as the start of the body.
        while (req.find("\r\n\r\n") == std::string::npos && !stop_) {
          pollfd p{fd, POLLIN, 0};
          if (::poll(&p, 1, 20) <= 0) continue;
          ssize_t n = ::recv(fd, buf, sizeof buf, 0);
          // A closed or failed socket ends the read early, and the handler still runs with
          // whatever arrived.
          if (n <= 0) break;
          req.append(buf, static_cast<size_t>(n));
        }
        {
          std::lock_guard lock(mu_);
          last_ = req;
        }
        handler_(fd, req, stop_);
        ::close(fd);
      });
    }
  }

  Handler handler_;
  int listen_fd_ = -1;
  int port_ = 0;
  // The same flag every handler receives as its signal to give up.
  std::atomic<bool> stop_{false};
  std::atomic<int> accepted_{0};
  std::thread acceptor_;
  // Appended to only on the acceptor thread and read only after that thread is joined.
  std::vector<std::thread> connections_;
  std::mutex mu_;
  std::string last_;
};

// A handler that ignores the request and writes one fixed response; the socket is closed as soon
// as it returns.
RawServer::Handler reply(std::string response) {
  return [response](int fd, const std::string&, const std::atomic<bool>&) { RawServer::send_all(fd, response); };
}

// mkdtemp fills in the XXXXXX of tmpl in place and returns it; the std::string copies the name
// before tmpl goes out of scope.
std::string temp_dir() {
  char tmpl[] = "/tmp/qv-http-XXXXXX";
  return ::mkdtemp(tmpl);
}

}  // namespace

// Reason phrases come from the client's own table, never from a server: a code it does not know,
// even inside known classes such as 2xx and 5xx, gets "<unknown status code>".
TEST(HttpStatus, TextAndReasonPhrases) {
  EXPECT_EQ(http::status_text(200), "200 OK");
  EXPECT_EQ(http::status_text(401), "401 Unauthorized");
  EXPECT_EQ(http::status_text(404), "404 Not Found");
  EXPECT_EQ(http::status_text(418), "418 I'm a teapot");
  EXPECT_EQ(http::status_text(503), "503 Service Unavailable");
  EXPECT_EQ(http::status_text(299), "299 <unknown status code>");
  EXPECT_EQ(http::status_text(599), "599 <unknown status code>");
}

// Bytes are decoded by the charset parameter. An empty charset and an unknown charset name both
// decode as UTF-8, a UTF-8 byte order mark is dropped, and each undecodable unit becomes U+FFFD
// (EF BF BD in UTF-8). US-ASCII decodes 0x80 as the euro sign just as windows-1252 does, and a
// lone UTF-16 surrogate is one replacement.
TEST(HttpText, DecodingByCharset) {
  struct Row {
    std::string bytes, charset, text;
  };
  const std::vector<Row> rows = {
      {"h\xC3\xA9llo", "", "héllo"},
      {"h\xC3\xA9llo", "UTF-8", "héllo"},
      {"\xEF\xBB\xBFok", "utf-8", "ok"},
      {"a\xFF" "b", "", "a\xEF\xBF\xBD" "b"},
      // A broken three-byte sequence is one replacement, then the next byte.
      {"\xE6\x97" "A", "", "\xEF\xBF\xBD" "A"},
      {"\xED\xA0\x80", "", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},
      {"caf\xE9", "iso-8859-1", "café"},
      {"\x80", "windows-1252", "€"},
      {"\x80", "US-ASCII", "€"},
      {std::string("h\0i\0", 4), "utf-16le", "hi"},
      {std::string("\0h\0i", 4), "UTF-16BE", "hi"},
      {std::string("\x00\xD8h\0", 4), "utf-16le", "\xEF\xBF\xBDh"},
      {"\xF0\xD2\xC9\xD7\xC5\xD4", "koi8-r", "Привет"},
      {"ok\xFF", "no-such-charset", "ok\xEF\xBF\xBD"},
  };
  for (const Row& r : rows)
    EXPECT_EQ(http::decode_text(r.bytes, r.charset), r.text) << ::testing::PrintToString(r.bytes) << " " << r.charset;
}

// Header values may hold tabs, spaces and bytes above 0x7F, but no CR, LF, NUL, other control
// bytes or DEL, so a value cannot start a header line of its own; a token must be nonempty and
// hold no space or colon.
TEST(HttpValidation, HeaderValuesAndTokens) {
  EXPECT_TRUE(http::valid_header_value("Bearer abc.def-ghi_~+/="));
  EXPECT_TRUE(http::valid_header_value("tab\tand space and \xC3\xA9"));
  EXPECT_TRUE(http::valid_header_value(""));
  for (std::string bad : std::vector<std::string>{"a\nb", "a\rb", std::string("a\0b", 3), "a\x01", "a\x7F"})
    EXPECT_FALSE(http::valid_header_value(bad)) << ::testing::PrintToString(bad);
  EXPECT_TRUE(http::valid_token("X-Custom_1"));
  EXPECT_FALSE(http::valid_token(""));
  EXPECT_FALSE(http::valid_token("Bad Name"));
  EXPECT_FALSE(http::valid_token("Bad:Name"));
}

// ---------------------------------------------------------------------------

class HttpLoopback : public ::testing::Test {
 protected:
  // Routes shared by the loopback tests: /hello sends an invalid UTF-8 byte and a custom header,
  // /latin a quoted ISO-8859-1 charset, /status/N any status, /echo records the request in seen
  // under mu, and /whoami echoes the Authorization header it received.
  void SetUp() override {
    s.server.Get("/hello", [](const httplib::Request&, httplib::Response& res) {
      res.set_content("h\xC3\xA9llo \xFF", "text/plain; charset=utf-8");
      res.set_header("X-Answer", "42");
    });
    s.server.Get("/latin", [](const httplib::Request&, httplib::Response& res) {
      res.set_content("caf\xE9", "text/plain; charset=\"ISO-8859-1\"");
    });
    s.server.Get(R"(/status/(\d+))", [](const httplib::Request& req, httplib::Response& res) {
      res.status = std::stoi(req.matches[1]);
      res.set_content("status body", "text/plain");
    });
    s.server.Post("/echo", [this](const httplib::Request& req, httplib::Response& res) {
      std::lock_guard lock(mu);
      seen = req;
      res.set_content(req.body, "application/octet-stream");
    });
    s.server.Put("/echo", [this](const httplib::Request& req, httplib::Response& res) {
      std::lock_guard lock(mu);
      seen = req;
      res.set_content("put", "text/plain");
    });
    s.server.Get("/redirect-local", [this](const httplib::Request&, httplib::Response& res) {
      res.set_redirect(s.url("/whoami"));
    });
    s.server.Get("/whoami", [](const httplib::Request& req, httplib::Response& res) {
      res.set_content(req.get_header_value("Authorization"), "text/plain");
    });
    s.start();
  }

  Served<> s;
  std::mutex mu;
  httplib::Request seen;
};

// Header lookup ignores case, so "x-answer" finds X-Answer. body keeps the raw bytes while text()
// decodes them by the Content-Type charset: the trailing 0xFF becomes U+FFFD, and the quoted
// ISO-8859-1 of /latin yields "café".
TEST_F(HttpLoopback, GetWithHeadersBodyTextAndStatus) {
  http::Request req;
  req.url = s.url("/hello");
  req.timeout = 5s;
  auto r = http::send(req);
  ASSERT_TRUE(r.has_value()) << r.error().message;
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(r->status_text(), "200 OK");
  EXPECT_TRUE(r->ok());
  EXPECT_EQ(r->header("x-answer"), "42");
  EXPECT_EQ(r->header("Content-Type"), "text/plain; charset=utf-8");
  EXPECT_EQ(r->body, "h\xC3\xA9llo \xFF");
  EXPECT_EQ(r->text(), "héllo \xEF\xBF\xBD");
  EXPECT_TRUE(r->body_read);

  req.url = s.url("/latin");
  EXPECT_EQ(http::send(req)->text(), "café");
}

// Every status, 204 and 599 included, is a successful exchange; only build, connection and body
// problems are errors.
TEST_F(HttpLoopback, StatusesAreResponsesNotErrors) {
  for (int code : {201, 204, 301, 401, 404, 500, 599}) {
    http::Request req;
    req.url = s.url(fmt::format("/status/{}", code));
    auto r = http::send(req);
    ASSERT_TRUE(r.has_value()) << code << ": " << r.error().message;
    EXPECT_EQ(r->status, code);
    EXPECT_EQ(r->status_text(), http::status_text(code));
  }
}

// want_body sees the head before any body is read; refusing the 401 leaves body empty and
// body_read false. The raw server then promises 100 bytes and never sends them, yet the exchange
// succeeds with the head instead of failing with a Body error at the 10 s timeout.
TEST_F(HttpLoopback, WantBodyDecidesFromTheHead) {
  http::Request req;
  req.url = s.url("/status/401");
  req.want_body = [](const http::ResponseHead& head) { return head.status >= 200 && head.status <= 299; };
  auto r = http::send(req);
  ASSERT_TRUE(r.has_value()) << r.error().message;
  EXPECT_EQ(r->status, 401);
  EXPECT_FALSE(r->body_read);
  EXPECT_EQ(r->body, "");

  req.url = s.url("/hello");
  r = http::send(req);
  ASSERT_TRUE(r.has_value());
  EXPECT_TRUE(r->body_read);
  EXPECT_FALSE(r->body.empty());

  // A refusal whose body never comes: the exchange ends with the head.
  RawServer stalls([](int fd, const std::string&, const std::atomic<bool>& stop) {
    RawServer::send_all(fd, "HTTP/1.1 401 Unauthorized\r\nContent-Length: 100\r\n\r\n");
    RawServer::wait_for_stop(stop);
  });
  req.url = stalls.url();
  req.timeout = 10s;
  r = http::send(req);
  ASSERT_TRUE(r.has_value()) << r.error().message;
  EXPECT_EQ(r->status, 401);
  EXPECT_FALSE(r->body_read);
}

// The body variant decides Content-Type: JsonBody sends application/json, RawBody its own type or
// no header at all when that type is empty, and MultipartBody form-data with a boundary. A Part
// without file name or type arrives as a plain field with an empty file name.
TEST_F(HttpLoopback, JsonRawAndMultipartBodies) {
  http::Request req;
  req.method = "POST";
  req.url = s.url("/echo");
  req.body = http::JsonBody{R"({"a":1})"};
  auto r = http::send(req);
  ASSERT_TRUE(r.has_value()) << r.error().message;
  EXPECT_EQ(r->body, R"({"a":1})");
  EXPECT_EQ(seen.get_header_value("Content-Type"), "application/json");

  const std::string bytes("\x00\x01\xFFOggS", 7);
  req.body = http::RawBody{bytes, "audio/ogg"};
  r = http::send(req);
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->body, bytes);
  EXPECT_EQ(seen.get_header_value("Content-Type"), "audio/ogg");

  req.body = http::RawBody{"x", ""};
  ASSERT_TRUE(http::send(req).has_value());
  EXPECT_FALSE(seen.has_header("Content-Type"));

  req.body = http::MultipartBody{{
      http::Part{"file", bytes, "recording.ogg", "audio/ogg"},
      http::Part{"language", "en", std::nullopt, std::nullopt},
  }};
  r = http::send(req);
  ASSERT_TRUE(r.has_value());
  EXPECT_NE(seen.get_header_value("Content-Type").find("multipart/form-data; boundary="), std::string::npos);
  ASSERT_TRUE(seen.has_file("file"));
  auto file = seen.get_file_value("file");
  EXPECT_EQ(file.filename, "recording.ogg");
  EXPECT_EQ(file.content_type, "audio/ogg");
  EXPECT_EQ(file.content, bytes);
  auto lang = seen.get_file_value("language");
  EXPECT_EQ(lang.content, "en");
  EXPECT_EQ(lang.filename, "");

  req.method = "PUT";
  req.body = http::JsonBody{"{}"};
  r = http::send(req);
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->body, "put");
  EXPECT_EQ(seen.method, "PUT");
  EXPECT_EQ(seen.body, "{}");
}

// What a raw server received: each request's head and its whole body.
struct Received {
  std::string head;
  std::string body;
};

// Reads the rest of a request whose head (and perhaps the body's start) is
// in `request`, up to its Content-Length.
Received read_request(int fd, const std::string& request) {
  // Relies on the head being complete, as the accept loop leaves it unless the client closed
  // early. Example: for "H\r\n\r\nab" end is 1, head is "H\r\n" and the body starts as "ab".
  const size_t end = request.find("\r\n\r\n");
  Received got{request.substr(0, end + 2), request.substr(end + 4)};
  size_t length = 0;
  const std::string name = "\r\nContent-Length: ";
  // Only the exact spelling "Content-Length: " after a line break is found; without it length
  // stays 0 and nothing more is read.
  if (auto at = got.head.find(name); at != std::string::npos) length = std::stoul(got.head.substr(at + name.size()));
  std::vector<char> buf(1 << 16);
  // Reads until the announced length is there or the peer closes; a short body is returned as it
  // is, and the size comparison in the test then fails.
  while (got.body.size() < length) {
    ssize_t n = ::recv(fd, buf.data(), buf.size(), 0);
    if (n <= 0) break;
    got.body.append(buf.data(), static_cast<size_t>(n));
  }
  return got;
}

// Takes the text after "boundary=" up to the end of that header line, or empty when the header is
// absent, which the test treats as a failure.
std::string boundary_of(const std::string& head) {
  const std::string name = "Content-Type: multipart/form-data; boundary=";
  auto at = head.find(name);
  if (at == std::string::npos) return {};
  at += name.size();
  return head.substr(at, head.find("\r\n", at) - at);
}

// The upload's form exactly as the service reads it: the stream as the
// part "file" and the language text, whatever bytes the stream holds and
// however large it is, from the asynchronous and the blocking client, and
// again when a redirect makes libcurl rewind and send the form a second time.
TEST(HttpMultipart, TheFormIsSentByteForByte) {
  // Seeded random bytes, so a failing run fails the same way again.
  std::vector<uint8_t> large(12u << 20);
  std::mt19937 random(7);
  for (auto& b : large) b = static_cast<uint8_t>(random());
  // All 256 byte values, then text shaped like a part boundary and part header, to show that
  // content resembling the framing does not change the framing.
  std::vector<uint8_t> every;
  for (int b = 0; b < 256; ++b) every.push_back(static_cast<uint8_t>(b));
  const std::string tricky = "\r\n--boundary\r\nContent-Disposition: form-data\r\n\r\n";
  every.insert(every.end(), tricky.begin(), tricky.end());

  std::mutex mu;
  std::vector<Received> seen;
  // A request to /first gets a 307 to /again, which keeps method and body, so the client must send
  // the whole form a second time; every request is read in full and recorded.
  RawServer server([&](int fd, const std::string& request, const std::atomic<bool>&) {
    Received got = read_request(fd, request);
    const bool first = got.head.starts_with("POST /first ");
    {
      std::lock_guard lock(mu);
      seen.push_back(std::move(got));
    }
    RawServer::send_all(fd, first ? "HTTP/1.1 307 Temporary Redirect\r\nLocation: /again\r\nContent-Length: 0\r\n"
                                    "Connection: close\r\n\r\n"
                                  : "HTTP/1.1 200 OK\r\nContent-Length: 2\r\nConnection: close\r\n\r\nok");
  });

  struct Case {
    const char* what;
    const std::vector<uint8_t>* stream;
    std::string language;
    bool async;
    bool redirected;
  };
  const std::vector<uint8_t> none;
  const Case cases[] = {
      {"every byte value", &every, "en", true, false},
      {"12 MiB", &large, "de-CH", true, false},
      {"12 MiB, blocking", &large, "de-CH", false, false},
      {"empty stream and language", &none, "", true, false},
      {"12 MiB, sent again after a redirect", &large, "fr", true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    {
      std::lock_guard lock(mu);
      seen.clear();
    }
    http::Request req;
    req.method = "POST";
    req.url = server.url(c.redirected ? "/first" : "/upload");
    req.follow_redirects = c.redirected;
    req.timeout = 60s;
    req.body = http::MultipartBody{{
        http::Part{"file", *c.stream, "recording.ogg", "audio/ogg"},
        http::Part{"language", c.language, std::nullopt, std::nullopt},
    }};
    // std::expected needs some starting value; either branch below overwrites it.
    std::expected<http::Response, http::Error> r = std::unexpected(http::Error{http::ErrorKind::Client, "unset", {}});
    if (c.async) {
      std::promise<std::expected<http::Response, http::Error>> answer;
      auto future = answer.get_future();
      // The callback runs on the client's thread; the promise carries the result back to this one.
      http::send_async(std::move(req), [&](auto outcome) { answer.set_value(std::move(outcome)); });
      r = future.get();
    } else {
      r = http::send(req);
    }
    ASSERT_TRUE(r.has_value()) << r.error().message;
    EXPECT_EQ(r->body, "ok");

    std::lock_guard lock(mu);
    // The redirected case sends two requests, to /first and then to /again, and each is checked in
    // full below.
    ASSERT_EQ(seen.size(), c.redirected ? 2u : 1u);
    for (const Received& got : seen) {
      const std::string boundary = boundary_of(got.head);
      ASSERT_FALSE(boundary.empty()) << got.head;
      // The announced Content-Length must equal the bytes actually received, on the repeat after a
      // redirect as well.
      EXPECT_NE(got.head.find(fmt::format("\r\nContent-Length: {}\r\n", got.body.size())), std::string::npos)
          << got.head;
      // The exact form: each part opens with the boundary line, its Content-Disposition and, for
      // the file, Content-Type, then a blank line, the raw bytes and CRLF; the closing line is the
      // boundary followed by "--". With an empty stream and language both parts are still sent,
      // just without content.
      const std::string want = "--" + boundary +
                               "\r\nContent-Disposition: form-data; name=\"file\"; filename=\"recording.ogg\"\r\n"
                               "Content-Type: audio/ogg\r\n\r\n" +
                               std::string(c.stream->begin(), c.stream->end()) + "\r\n--" + boundary +
                               "\r\nContent-Disposition: form-data; name=\"language\"\r\n\r\n" + c.language +
                               "\r\n--" + boundary + "--\r\n";
      EXPECT_EQ(got.body.size(), want.size());
      // EXPECT_TRUE rather than EXPECT_EQ, so a mismatch of 12 MiB bodies does not print both of
      // them.
      EXPECT_TRUE(got.body == want) << "the form differs from the stream and the language";
    }
  }
}

// Without follow_redirects the 302 itself is the response. With it, Authorization goes along to
// the same host and port, but not to localhost, which is the same server under another name, so
// /whoami echoes an empty header there.
TEST_F(HttpLoopback, RedirectsOffByDefaultAndAuthorizationStaysOnItsHost) {
  http::Request req;
  req.url = s.url("/redirect-local");
  req.headers = {{"Authorization", "Bearer secret"}};
  auto r = http::send(req);
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->status, 302);

  req.follow_redirects = true;
  r = http::send(req);
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(r->body, "Bearer secret");  // same host: kept

  // Another host (the same loopback server under another name).
  Served<> other;
  other.server.Get("/away", [&](const httplib::Request&, httplib::Response& res) {
    res.set_redirect(fmt::format("http://localhost:{}/whoami", s.port));
  });
  other.start();
  req.url = other.url("/away");
  r = http::send(req);
  ASSERT_TRUE(r.has_value()) << r.error().message;
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(r->body, "");  // no Authorization reached the other host
}

// Each malformed request must fail with a Build error before any connection is made: the
// pre-routing handler counts every request that reaches the server, and the count must stay 0. No
// message may contain "Bearer", the start of the Authorization value, so a refused header's
// content stays out of the error text.
TEST_F(HttpLoopback, RequestsThatCannotBeBuiltSendNothing) {
  std::atomic<int> hits{0};
  s.server.set_pre_routing_handler([&](const httplib::Request&, httplib::Response&) {
    ++hits;
    return httplib::Server::HandlerResponse::Unhandled;
  });
  struct Row {
    const char* what;
    std::function<void(http::Request&)> change;
  };
  const std::vector<Row> rows = {
      {"empty URL", [](http::Request& r) { r.url = ""; }},
      {"no scheme", [](http::Request& r) { r.url = "/api/auth/me"; }},
      {"not http", [&](http::Request& r) { r.url = fmt::format("ftp://127.0.0.1:{}/", s.port); }},
      {"space in URL", [&](http::Request& r) { r.url = s.url("/he llo"); }},
      {"line break in URL", [&](http::Request& r) { r.url = s.url("/hello\r\nX: y"); }},
      {"line break in header value", [](http::Request& r) { r.headers = {{"Authorization", "Bearer a\nX-Evil: 1"}}; }},
      {"NUL in header value", [](http::Request& r) { r.headers = {{"Authorization", std::string("a\0b", 3)}}; }},
      {"bad header name", [](http::Request& r) { r.headers = {{"Bad Name", "v"}}; }},
      {"bad method", [](http::Request& r) { r.method = "GE T"; }},
      {"bad part name", [](http::Request& r) {
         r.method = "POST";
         r.body = http::MultipartBody{{http::Part{"a\r\nb", "x", std::nullopt, std::nullopt}}};
       }},
  };
  for (const Row& row : rows) {
    http::Request req;
    req.url = s.url("/hello");
    row.change(req);
    auto r = http::send(req);
    ASSERT_FALSE(r.has_value()) << row.what;
    EXPECT_EQ(r.error().kind, http::ErrorKind::Build) << row.what;
    EXPECT_EQ(r.error().message.find("Bearer"), std::string::npos) << row.what;
  }
  EXPECT_EQ(hits.load(), 0);
}

// Starts and destroys a server only to learn a port nothing listens on, so the connection is
// refused and reported as a Connect error.
TEST(HttpFailures, NoConnectionIsConnectError) {
  int port;
  {
    Served<> gone;
    gone.start();
    port = gone.port;
  }  // closed again: nothing listens there now
  http::Request req;
  req.url = fmt::format("http://127.0.0.1:{}/", port);
  req.timeout = 5s;
  auto r = http::send(req);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind, http::ErrorKind::Connect);
}

// The server reads the request but never answers; a timeout before any head arrives is a Connect
// error, and head stays empty.
TEST(HttpFailures, TimeoutBeforeTheHeadIsConnectError) {
  RawServer silent([](int, const std::string&, const std::atomic<bool>& stop) { RawServer::wait_for_stop(stop); });
  http::Request req;
  req.url = silent.url();
  req.timeout = 300ms;
  auto r = http::send(req);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind, http::ErrorKind::Connect);
  EXPECT_FALSE(r.error().head.has_value());
}

// Fifty exchanges stalled at once, started from the tasks of a two-worker
// runtime: starting them returns at once, the runtime stays free for other
// work while all of them wait, and each ends with its own timeout.
TEST(HttpAsync, StalledExchangesHoldNoCallersThread) {
  RawServer silent([](int, const std::string&, const std::atomic<bool>& stop) { RawServer::wait_for_stop(stop); });
  constexpr int kStalled = 50;
  // What the completions touch is shared with them, not on this stack: the
  // last one is still returning from its lock when the test goes on.
  struct Ended {
    std::mutex m;
    std::vector<http::Error> errors;
    std::promise<void> all;
  };
  auto ended = std::make_shared<Ended>();
  auto all_ended = ended->all.get_future();
  // Two workers for fifty tasks: if send_async blocked until its 1.5 s timeout, the tasks would
  // run two at a time, 25 rounds of 1.5 s, about 37 s, past the 30 s wait below.
  fw::Runtime runtime(2);
  for (int i = 0; i < kStalled; ++i) {
    ASSERT_TRUE(runtime.spawn([&silent, ended] {
      http::Request req;
      req.url = silent.url();
      req.timeout = 1500ms;
      // Each completion stores its error, or a default Error on success, and the fiftieth fulfils
      // all; fewer than kStalled completions leave the wait below to time out.
      http::send_async(req, [ended](std::expected<http::Response, http::Error> r) {
        std::lock_guard l(ended->m);
        ended->errors.push_back(r ? http::Error{} : r.error());
        if (ended->errors.size() == kStalled) ended->all.set_value();
      });
    }));
  }
  // Another task of the runtime runs while every exchange still waits.
  std::promise<std::size_t> probe;
  // Queued after all fifty spawns on the same two workers; it must find 0 completions, since every
  // exchange is still inside its 1.5 s timeout.
  ASSERT_TRUE(runtime.spawn([&] {
    std::lock_guard l(ended->m);
    probe.set_value(ended->errors.size());
  }));
  EXPECT_EQ(probe.get_future().get(), 0u);
  ASSERT_EQ(all_ended.wait_for(30s), std::future_status::ready);
  std::lock_guard l(ended->m);
  for (const auto& e : ended->errors) {
    EXPECT_EQ(e.kind, http::ErrorKind::Connect);
    // Each stalled exchange must end as a Connect error whose message says it timed out.
    EXPECT_NE(e.message.find("timed out"), std::string::npos) << e.message;
  }
}

// The callback result and a blocking send of the same Request must agree on status and body, and
// the custom header must reach the server.
TEST_F(HttpLoopback, AnAsynchronousExchangeAnswersAsTheBlockingOne) {
  http::Request req;
  req.method = "POST";
  req.url = s.url("/echo");
  req.headers = {{"X-Token", "abc"}};
  req.body = http::RawBody{"payload", "text/plain"};
  req.timeout = 5s;
  std::promise<std::expected<http::Response, http::Error>> answer;
  http::send_async(req, [&](auto r) { answer.set_value(std::move(r)); });
  auto got = answer.get_future().get();
  auto want = http::send(req);
  ASSERT_TRUE(got && want);
  EXPECT_EQ(got->status, want->status);
  EXPECT_EQ(got->body, "payload");
  {
    std::lock_guard lock(mu);
    EXPECT_EQ(seen.get_header_value("X-Token"), "abc");
  }

  // One that cannot be built is refused as the blocking client refuses it.
  req.url = "ftp://127.0.0.1/";
  std::promise<http::ErrorKind> refused;
  // A request that cannot be built is still reported through the callback; Connect stands for an
  // unexpected success, so that case fails the check instead of passing.
  http::send_async(req, [&](auto r) { refused.set_value(r ? http::ErrorKind::Connect : r.error().kind); });
  EXPECT_EQ(refused.get_future().get(), http::ErrorKind::Build);
}

// The client's thread runs while exchanges are in flight and ends with the
// last one. An exchange started from a completion (on that thread) is
// served before it ends, and one started after it has ended starts it again.
TEST_F(HttpLoopback, TheClientsThreadEndsWithItsLastExchange) {
  http::Request req;
  req.url = s.url("/status/201");
  req.timeout = 5s;
  auto second = std::make_shared<std::promise<int>>();
  auto second_status = second->get_future();
  // The callback copies req and the shared promise because it runs later, on the client's thread;
  // its nested send_async is started from inside a completion, so that thread must stay up to
  // serve it.
  http::send_async(req, [req, second](std::expected<http::Response, http::Error> first) {
    // -1 stands for a failed exchange, so the test fails on the value instead of waiting forever.
    if (!first) return second->set_value(-1);
    http::send_async(req, [second](std::expected<http::Response, http::Error> r) { second->set_value(r ? r->status : -1); });
  });
  ASSERT_EQ(second_status.wait_for(10s), std::future_status::ready);
  EXPECT_EQ(second_status.get(), 201);
  // Waits until no thread named http-client is left: the client's thread ends after the second
  // exchange.
  EXPECT_TRUE(qv::testing::wait_threads_named("http-client", 0));

  // An exchange started after the thread has ended must start it again and still complete.
  auto third = std::make_shared<std::promise<int>>();
  auto third_status = third->get_future();
  http::send_async(req, [third](std::expected<http::Response, http::Error> r) { third->set_value(r ? r->status : -1); });
  ASSERT_EQ(third_status.wait_for(10s), std::future_status::ready);
  EXPECT_EQ(third_status.get(), 201);
  EXPECT_TRUE(qv::testing::wait_threads_named("http-client", 0));
}

// Three ways a body fails after a good head: the timeout strikes with 10 of 100 bytes in, the
// server closes after those 10 bytes, or the body is longer than max_body_bytes. Each is a Body
// error, and the first keeps the 200 head.
TEST(HttpFailures, BodyFailuresKeepTheHead) {
  // The head, part of the body, then nothing: the timeout strikes mid-body.
  RawServer stalls([](int fd, const std::string&, const std::atomic<bool>& stop) {
    RawServer::send_all(fd, "HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\n0123456789");
    RawServer::wait_for_stop(stop);
  });
  http::Request req;
  req.url = stalls.url();
  req.timeout = 300ms;
  auto r = http::send(req);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind, http::ErrorKind::Body);
  ASSERT_TRUE(r.error().head.has_value());
  EXPECT_EQ(r.error().head->status, 200);

  // The connection closes before the promised length.
  RawServer cut(reply("HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\n0123456789"));
  req.url = cut.url();
  req.timeout = 5s;
  r = http::send(req);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind, http::ErrorKind::Body);

  // Larger than allowed.
  RawServer big(reply("HTTP/1.1 200 OK\r\nContent-Length: 20\r\n\r\n01234567890123456789"));
  req.url = big.url();
  // The 20-byte body fails with a limit of 10 and passes with 20, so a body of exactly
  // max_body_bytes is allowed.
  req.max_body_bytes = 10;
  r = http::send(req);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind, http::ErrorKind::Body);
  req.max_body_bytes = 20;
  r = http::send(req);
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->body, "01234567890123456789");
}

// Response headers keep the server's order and repeats, with A twice, and header() returns the
// first match ignoring case; the reason phrase "Custom Words" is replaced by the client's own
// text. Request headers go out in the order given, after Host, an empty value is still sent, and
// no Expect header is added.
TEST(HttpWire, HeadersInOrderAndServerReasonIgnored) {
  RawServer raw(reply("HTTP/1.1 599 Custom Words\r\nB: 2\r\nA: 1\r\nA: 3\r\nContent-Length: 0\r\n\r\n"));
  http::Request req;
  req.url = raw.url("/p?q=1");
  req.headers = {{"Zeta", "1"}, {"Authorization", "Bearer t.o.k"}, {"Alpha", "2"}, {"Empty", ""}};
  auto r = http::send(req);
  ASSERT_TRUE(r.has_value()) << r.error().message;
  EXPECT_EQ(r->status_text(), "599 <unknown status code>");
  ASSERT_EQ(r->headers.size(), 4u);
  EXPECT_EQ(r->headers[0], (http::Header{"B", "2"}));
  EXPECT_EQ(r->headers[1], (http::Header{"A", "1"}));
  EXPECT_EQ(r->headers[2], (http::Header{"A", "3"}));
  EXPECT_EQ(r->header("a"), "1");

  const std::string sent = raw.last_request();
  EXPECT_TRUE(sent.starts_with("GET /p?q=1 HTTP/1.1\r\n")) << sent;
  auto z = sent.find("\r\nZeta: 1\r\n"), a = sent.find("\r\nAuthorization: Bearer t.o.k\r\n"),
       al = sent.find("\r\nAlpha: 2\r\n"), e = sent.find("\r\nEmpty:");
  ASSERT_NE(z, std::string::npos) << sent;
  ASSERT_NE(a, std::string::npos) << sent;
  ASSERT_NE(al, std::string::npos) << sent;
  ASSERT_NE(e, std::string::npos) << sent;
  EXPECT_LT(z, a);
  EXPECT_LT(a, al);
  EXPECT_LT(al, e);
  EXPECT_LT(sent.find("\r\nHost: 127.0.0.1:"), z);
  EXPECT_EQ(sent.find("Expect:"), std::string::npos);
}

// Eight threads send ten requests each at once; each reply echoes its own i, so 80 matches means
// no thread got another's response.
TEST(HttpWire, ManyThreadsEachWithTheirOwnHandle) {
  Served<> s;
  s.server.Get("/n", [](const httplib::Request& req, httplib::Response& res) {
    res.set_content(req.get_param_value("i"), "text/plain");
  });
  s.start();
  std::vector<std::thread> threads;
  std::atomic<int> good{0};
  for (int t = 0; t < 8; ++t)
    threads.emplace_back([&, t] {
      for (int i = 0; i < 10; ++i) {
        http::Request req;
        req.url = s.url(fmt::format("/n?i={}", t * 100 + i));
        auto r = http::send(req);
        if (r && r->body == std::to_string(t * 100 + i)) ++good;
      }
    });
  for (auto& t : threads) t.join();
  EXPECT_EQ(good.load(), 80);
}

// ---------------------------------------------------------------------------
// TLS: a self-signed certificate for 127.0.0.1, made for this test.

class HttpsLoopback : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = temp_dir();
    const std::string cmd = fmt::format(
        "openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj /CN=127.0.0.1 "
        "-addext subjectAltName=IP:127.0.0.1 -keyout {0}/key.pem -out {0}/cert.pem >/dev/null 2>&1",
        dir_);
    ASSERT_EQ(std::system(cmd.c_str()), 0);
  }
  // Removes the key and certificate together with their folder after the last test of the suite.
  static void TearDownTestSuite() { fs::remove_all(dir_); }
  void SetUp() override {
    // A new TLS server for each test; is_valid is false when the certificate or key could not be
    // loaded.
    server = std::make_unique<Served<httplib::SSLServer>>((dir_ + "/cert.pem").c_str(), (dir_ + "/key.pem").c_str());
    ASSERT_TRUE(server->server.is_valid());
    server->server.Get("/secure", [](const httplib::Request&, httplib::Response& res) {
      res.set_content("over tls", "text/plain");
    });
    server->server.Get("/denied", [](const httplib::Request&, httplib::Response& res) {
      res.status = 401;
      res.set_header("X-Server", "yes");
      res.set_content("caf\xE9", "text/plain; charset=iso-8859-1");
    });
    server->start();
  }
  static std::string dir_;
  std::unique_ptr<Served<httplib::SSLServer>> server;
};
// Set once in SetUpTestSuite and shared by every test of the suite.
std::string HttpsLoopback::dir_;

// ca_file makes the self-signed certificate trusted for this request alone.
TEST_F(HttpsLoopback, TrustedThroughTheCaFile) {
  http::Request req;
  req.url = server->url("/secure", "https");
  req.ca_file = dir_ + "/cert.pem";
  req.timeout = 10s;
  auto r = http::send(req);
  ASSERT_TRUE(r.has_value()) << r.error().message;
  EXPECT_EQ(r->body, "over tls");
}

TEST_F(HttpsLoopback, VerificationIsOtherwiseOn) {
  http::Request req;
  req.url = server->url("/secure", "https");
  req.timeout = 10s;
  auto untrusted = http::send(req);  // system trust does not know this certificate
  ASSERT_FALSE(untrusted.has_value());
  EXPECT_EQ(untrusted.error().kind, http::ErrorKind::Connect);

  req.url = server->url("/secure", "https", "localhost");  // trusted, but not issued for this name
  req.ca_file = dir_ + "/cert.pem";
  auto wrong_name = http::send(req);
  ASSERT_FALSE(wrong_name.has_value());
  EXPECT_EQ(wrong_name.error().kind, http::ErrorKind::Connect);
}

namespace {

// An HTTP proxy that answers CONNECT and then relays bytes both ways.
void tunnel(int client, const std::string& request, const std::atomic<bool>& stop) {
  unsigned port = 0;
  if (std::sscanf(request.c_str(), "CONNECT 127.0.0.1:%u ", &port) != 1) return;
  int upstream = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<uint16_t>(port));
  if (::connect(upstream, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(upstream);
    return;
  }
  // Answers 200 only after the upstream connect succeeds, then relays raw bytes, so TLS runs end
  // to end between client and server.
  RawServer::send_all(client, "HTTP/1.1 200 Connection established\r\nProxy-Agent: test\r\n\r\n");
  char buf[16384];
  // Polls both sockets every 20 ms and copies whatever is readable to the other side; a closed or
  // failed side ends the tunnel, as does the server's shutdown.
  while (!stop.load()) {
    pollfd p[2] = {{client, POLLIN, 0}, {upstream, POLLIN, 0}};
    if (::poll(p, 2, 20) <= 0) continue;
    bool closed = false;
    for (int i = 0; i < 2; ++i) {
      if (!(p[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
      ssize_t n = ::recv(p[i].fd, buf, sizeof buf, 0);
      if (n <= 0) {
        closed = true;
        break;
      }
      RawServer::send_all(i == 0 ? upstream : client, std::string_view(buf, static_cast<size_t>(n)));
    }
    if (closed) break;
  }
  ::close(upstream);
}

// Sets a variable for one scope and puts the old value back.
struct ScopedEnv {
  // Saves any old value before changing it; a null value removes the variable.
  ScopedEnv(const char* name, const char* value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    if (value)
      ::setenv(name, value, 1);
    else
      ::unsetenv(name);
  }
  // Restores the saved value, or removes the variable when there was none before.
  ~ScopedEnv() {
    if (old_)
      ::setenv(name_, old_->c_str(), 1);
    else
      ::unsetenv(name_);
  }
  const char* name_;
  std::optional<std::string> old_;
};

}  // namespace

// Through a proxy tunnel the server's head, not the proxy's answer to
// CONNECT, gives the status, the headers, the charset and the body decision.
TEST_F(HttpsLoopback, ThroughAProxyTunnelTheServersHeadCounts) {
  // https_proxy points at the tunnel and both spellings of no_proxy are cleared, so the request
  // goes through the proxy; proxy.connections() below shows that it did.
  RawServer proxy(tunnel);
  ScopedEnv https_proxy("https_proxy", proxy.url("").c_str());
  ScopedEnv no_proxy("no_proxy", nullptr);
  ScopedEnv no_proxy_upper("NO_PROXY", nullptr);

  http::Request req;
  req.url = server->url("/denied", "https");
  req.ca_file = dir_ + "/cert.pem";
  req.timeout = 10s;
  std::vector<int> heads_seen;
  // Records each head handed to want_body: only the server's 401 may appear, never the proxy's 200
  // answer to CONNECT.
  req.want_body = [&](const http::ResponseHead& head) {
    heads_seen.push_back(head.status);
    return true;
  };
  auto r = http::send(req);
  ASSERT_TRUE(r.has_value()) << r.error().message;
  EXPECT_GE(proxy.connections(), 1);  // it did go through the proxy
  EXPECT_EQ(r->status, 401);
  EXPECT_EQ(heads_seen, std::vector<int>{401});
  EXPECT_EQ(r->header("X-Server"), "yes");
  // Proxy-Agent belongs to the proxy's CONNECT answer and must not show up among the server's
  // headers.
  EXPECT_FALSE(r->header("Proxy-Agent").has_value());
  EXPECT_EQ(r->text(), "café");
}
