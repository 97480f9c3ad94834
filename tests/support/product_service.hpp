#pragma once
// A stand-in for the product service on 127.0.0.1 (cpp-httplib): it reads the
// multipart upload of "/api/transcribe" in order, decodes its Ogg Opus stream
// with libopusfile and answers a transcript or a scripted failure; it keeps
// every error report posted to "/api/telemetry/error"; and it answers the
// account, agent and chat endpoints the application's pages call.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace httplib {
class Server;
}

namespace qv::testing {

struct UploadPart {
  std::string name;
  std::string filename;      // empty when the part has none
  std::string content_type;  // empty when the part has none
  std::string content;
};

// One request to "/api/transcribe", as received.
struct TranscribeUpload {
  std::string method;
  std::string authorization;  // the header's value
  std::string content_type;   // of the request
  std::vector<UploadPart> parts;  // in the order they came
  bool multipart_ok = false;      // the body was read as multipart form data
  std::chrono::steady_clock::time_point received_at;  // when the request's head arrived
  std::chrono::steady_clock::time_point answered_at;  // when its answer was handed to the server

  // The part named "file" and the text of "language", when present.
  const UploadPart* part(std::string_view name) const;
  std::optional<std::string> language() const;

  // The "file" part decoded by libopusfile.
  int open_error = 0;          // op_open_memory's error; 0 when it opened
  int channels = 0;
  int64_t pcm_total = -1;      // samples at 48 kHz (op_pcm_total)
  int64_t decoded_samples = 0; // samples read back at 48 kHz
  double rms = 0;              // of the decoded samples
  bool decoded() const { return open_error == 0 && pcm_total >= 0; }
  double seconds() const { return pcm_total < 0 ? 0.0 : static_cast<double>(pcm_total) / 48000.0; }
};

// One error report, as received.
struct ReportRequest {
  std::string authorization;
  std::string content_type;
  std::string body;
};

// A request to one of the JSON endpoints (account, agents, chat), as received.
struct ApiRequest {
  std::string method;
  std::string path;
  std::string authorization;
  std::string body;
};

// The service's answer to an upload.
struct Answer {
  int status = 200;
  std::string body;
  std::string content_type = "application/json";
  // Waited before the head is sent (cut short when the service stops).
  std::chrono::milliseconds delay{0};
  // When set, the head goes out at once and the body (chunked) only after
  // this wait (cut short when the service stops).
  std::chrono::milliseconds body_delay{0};
};

class ProductService {
 public:
  using TranscribeHandler = std::function<Answer(const TranscribeUpload&)>;

  // Listens on 127.0.0.1 on a port the system picks. By default every upload
  // is answered 200 with the transcript "Hello from the loopback service.".
  ProductService();
  ~ProductService();
  ProductService(const ProductService&) = delete;
  ProductService& operator=(const ProductService&) = delete;

  int port() const { return port_; }
  // "http://127.0.0.1:<port>", the value for `api_url`.
  std::string url() const;

  // How later uploads are answered.
  void answer(Answer answer);
  void answer_transcript(const std::string& transcript);  // a success envelope
  void on_transcribe(TranscribeHandler handler);
  // Whether uploads are decoded (on by default); benchmarks turn it off so
  // that the service's own work stays out of the client's figures.
  void decode_uploads(bool on);
  // Error reports are answered with this status (the client never reads it).
  void answer_reports(int status);
  // How later requests to `path` ("/api/auth/me", "/api/agents/route",
  // "/api/agents/run", "/api/ai/chat") are answered. By default: the account
  // of "person@example.test" on "pro", a route to the agent "writer", a run
  // answering "Done." to be shown; the chat is unknown (404). Each carries
  // the CORS headers a page of another origin needs, and preflights are
  // answered, as the real service does for the application's pages.
  void answer_api(const std::string& path, Answer answer);

  // A success envelope for `transcript`.
  static std::string success_body(const std::string& transcript);

  std::vector<TranscribeUpload> uploads() const;
  std::vector<ReportRequest> reports() const;
  std::vector<ApiRequest> api_requests() const;  // in the order received
  // Waits until `count` requests to `path` have arrived.
  bool wait_for_api(const std::string& path, std::size_t count,
                    std::chrono::milliseconds limit = std::chrono::seconds(30)) const;
  std::vector<std::string> paths() const;  // every request's path, in order
  bool wait_for_uploads(std::size_t n, std::chrono::milliseconds limit = std::chrono::seconds(10)) const;
  bool wait_for_reports(std::size_t n, std::chrono::milliseconds limit = std::chrono::seconds(10)) const;

 private:
  void wait_delay(std::chrono::milliseconds delay);

  std::unique_ptr<httplib::Server> server_;
  std::thread thread_;
  int port_ = 0;
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  bool stopping_ = false;
  TranscribeHandler handler_;
  int report_status_ = 200;
  bool decode_ = true;
  std::vector<TranscribeUpload> uploads_;
  std::vector<ReportRequest> reports_;
  std::vector<ApiRequest> api_requests_;
  std::map<std::string, Answer> api_answers_;
  std::vector<std::string> paths_;
};

// Decodes an Ogg Opus stream into `upload`'s decoding fields.
void decode_ogg_opus(const std::string& bytes, TranscribeUpload& upload);

// cpp-httplib, a prebuilt library here, fills tables of its own (function
// local statics) the first time any server reads a request; its other
// server threads then read them through a check ThreadSanitizer cannot see
// in uninstrumented code, and it reports a race on them. This serves a
// GET, a JSON and a multipart POST on a server whose threads are joined
// before it returns, so those tables exist before a test's server starts.
// Once per process; call it before starting a server.
void fill_http_server_tables();

}  // namespace qv::testing
