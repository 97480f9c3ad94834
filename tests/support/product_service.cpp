/*
 * Runs a loopback HTTP service on a port the system picks, standing in for the product's back end
 * in tests. It records each transcription upload, error report and API call, and answers them from
 * settings a test may change at any time. The handler, the answers, the recorded lists and the
 * stopping flag share one mutex. One condition variable wakes both the tests' wait_for_* calls and
 * the handlers' delays. The constructor returns only once the listen loop runs, and the destructor
 * wakes delayed handlers before it stops that loop.
 */
#include "tests/support/product_service.hpp"

#include <httplib.h>
#include <nlohmann/json.hpp>
#include <opus/opusfile.h>

#include <cmath>
#include <stdexcept>

namespace qv::testing {

const UploadPart* TranscribeUpload::part(std::string_view name) const {
  for (const auto& p : parts)
    if (p.name == name) return &p;
  return nullptr;
}

std::optional<std::string> TranscribeUpload::language() const {
  const UploadPart* p = part("language");
  if (!p) return std::nullopt;
  return p->content;
}

void decode_ogg_opus(const std::string& bytes, TranscribeUpload& upload) {
  int err = 0;
  OggOpusFile* of = op_open_memory(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), &err);
  upload.open_error = err;
  if (!of) {
    // A null file with no error code still counts as a failed open, so open_error is never 0 on
    // failure.
    if (upload.open_error == 0) upload.open_error = OP_EFAULT;
    return;
  }
  upload.channels = op_channel_count(of, -1);
  upload.pcm_total = op_pcm_total(of, -1);
  double sum = 0;
  int64_t n = 0;
  // op_read_float returns samples per channel, interleaved in this buffer, so each read fills got
  // × channels values.
  std::vector<float> buf(5760 * 2);
  for (;;) {
    int got = op_read_float(of, buf.data(), static_cast<int>(buf.size()), nullptr);
    if (got <= 0) break;
    const int values = got * upload.channels;
    for (int i = 0; i < values; ++i) sum += static_cast<double>(buf[i]) * buf[i];
    n += got;
  }
  op_free(of);
  upload.decoded_samples = n;
  // The RMS is taken over every channel value. Two stereo samples of 0.5 give a sum of 1.0 over 4
  // values, so rms is 0.5. No samples give 0.
  upload.rms = n > 0 ? std::sqrt(sum / static_cast<double>(n * std::max(upload.channels, 1))) : 0.0;
}

std::string ProductService::success_body(const std::string& transcript) {
  return nlohmann::json{{"success", true}, {"data", {{"transcript", transcript}}}}.dump();
}

// Once per process, starts a throwaway server on loopback and sends it a GET, a JSON POST and a
// multipart POST, then stops it and joins its thread. If it cannot bind, it does nothing.
void fill_http_server_tables() {
  static std::once_flag once;
  std::call_once(once, [] {
    httplib::Server server;
    server.Get("/", [](const httplib::Request&, httplib::Response& res) { res.set_content("", "text/plain"); });
    server.Post("/", [](const httplib::Request& req, httplib::Response& res, const httplib::ContentReader& reader) {
      if (req.is_multipart_form_data())
        reader([](const httplib::MultipartFormData&) { return true; }, [](const char*, size_t) { return true; });
      else
        reader([](const char*, size_t) { return true; });
      res.set_content("", "text/plain");
    });
    const int port = server.bind_to_any_port("127.0.0.1");
    if (port <= 0) return;
    std::thread listener([&] { server.listen_after_bind(); });
    while (!server.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    // The listen loop is running by now, so the three requests below reach it.
    httplib::Client client("127.0.0.1", port);
    (void)client.Get("/");
    (void)client.Post("/", "{}", "application/json");
    (void)client.Post("/", httplib::MultipartFormDataItems{{"file", "x", "recording.ogg", "audio/ogg"}});
    server.stop();
    listener.join();  // and with it the server's own threads
  });
}

ProductService::ProductService() : server_(std::make_unique<httplib::Server>()) {
  fill_http_server_tables();
  // Until a test sets another handler, each upload gets a 200 with a fixed transcript.
  handler_ = [](const TranscribeUpload&) {
    return Answer{200, success_body("Hello from the loopback service.")};
  };
  // Every request, served or not, in the order answered.
  server_->set_logger([this](const httplib::Request& req, const httplib::Response&) {
    std::lock_guard lock(mu_);
    paths_.push_back(req.path);
  });

  server_->Post("/api/transcribe", [this](const httplib::Request& req, httplib::Response& res,
                                          const httplib::ContentReader& reader) {
    TranscribeUpload up;
    up.received_at = std::chrono::steady_clock::now();
    up.method = req.method;
    up.authorization = req.get_header_value("Authorization");
    up.content_type = req.get_header_value("Content-Type");
    if (req.is_multipart_form_data()) {
      // Multipart bodies arrive as part headers followed by content chunks. Each chunk is appended
      // to the part whose header came last, and chunks before any header are dropped.
      up.multipart_ok = reader(
          [&](const httplib::MultipartFormData& file) {
            up.parts.push_back({file.name, file.filename, file.content_type, {}});
            return true;
          },
          [&](const char* data, size_t len) {
            if (!up.parts.empty()) up.parts.back().content.append(data, len);
            return true;
          });
    } else {
      std::string body;
      reader([&](const char* data, size_t len) {
        body.append(data, len);
        return true;
      });
      // A body that is not multipart is kept as one nameless part, so part("file") finds nothing
      // and no decoding happens.
      up.parts.push_back({"", "", "", std::move(body)});
    }
    TranscribeHandler handler;
    bool decode;
    {
      // The handler and the decode flag are copied under the lock and used outside it. A test may
      // swap them while a request is in flight, and a slow handler does not block other requests
      // from being recorded.
      std::lock_guard lock(mu_);
      handler = handler_;
      decode = decode_;
    }
    if (const UploadPart* f = up.part("file"); f && decode) decode_ogg_opus(f->content, up);
    Answer a = handler(up);
    up.answered_at = std::chrono::steady_clock::now();
    {
      // The upload is recorded and waiters are woken before any delay, so wait_for_uploads returns
      // while the client still waits for its answer. answered_at marks when the handler returned,
      // not when the response went out.
      std::lock_guard lock(mu_);
      uploads_.push_back(up);
    }
    cv_.notify_all();
    wait_delay(a.delay);
    res.status = a.status;
    // With a body delay, the status and headers go out first, and the chunked provider writes the
    // body only after body_delay has passed.
    if (a.body_delay.count() > 0) {
      res.set_chunked_content_provider(a.content_type, [this, a](size_t, httplib::DataSink& sink) {
        wait_delay(a.body_delay);
        sink.write(a.body.data(), a.body.size());
        sink.done();
        return true;
      });
      return;
    }
    res.set_content(a.body, a.content_type.c_str());
  });

  server_->Post("/api/telemetry/error", [this](const httplib::Request& req, httplib::Response& res) {
    int status;
    {
      std::lock_guard lock(mu_);
      // Each report is kept whole. The status it gets is whatever answer_reports last set.
      reports_.push_back({req.get_header_value("Authorization"), req.get_header_value("Content-Type"), req.body});
      status = report_status_;
    }
    cv_.notify_all();
    res.status = status;
    res.set_content(R"({"success":true})", "application/json");
  });

  api_answers_ = {
      {"/api/auth/me", {200, R"({"success":true,"data":{"email":"person@example.test","subscriptionPlan":"pro"}})"}},
      {"/api/agents/route", {200, R"({"success":true,"data":{"action":"run","agent_slug":"writer"}})"}},
      {"/api/agents/run", {200, R"({"success":true,"data":{"text":"Done.","output_type":"show"}})"}},
  };
  // The pages come from their own origin: they read an answer only when it
  // names that origin, and send a preflight before a JSON POST.
  server_->set_post_routing_handler([](const httplib::Request& req, httplib::Response& res) {
    if (req.has_header("Origin")) {
      res.set_header("Access-Control-Allow-Origin", req.get_header_value("Origin"));
      res.set_header("Vary", "Origin");
    }
  });
  server_->Options(R"(/api/.*)", [](const httplib::Request&, httplib::Response& res) {
    res.status = 204;
    res.set_header("Access-Control-Allow-Methods", "GET, POST");
    res.set_header("Access-Control-Allow-Headers", "Content-Type, Authorization");
    res.set_header("Access-Control-Max-Age", "600");
  });
  auto api = [this](const httplib::Request& req, httplib::Response& res) {
    Answer a{404, R"({"success":false})"};  // an endpoint not set up: the service knows it not
    {
      std::lock_guard lock(mu_);
      api_requests_.push_back({req.method, req.path, req.get_header_value("Authorization"), req.body});
      // A path set by answer_api or by the defaults replaces the 404. /api/ai/chat has a route but
      // no default answer, so it gets 404 until one is set.
      if (auto it = api_answers_.find(req.path); it != api_answers_.end()) a = it->second;
    }
    cv_.notify_all();
    wait_delay(a.delay);
    res.status = a.status;
    res.set_content(a.body, a.content_type.c_str());
  };
  server_->Get("/api/auth/me", api);
  for (const char* path : {"/api/agents/route", "/api/agents/run", "/api/ai/chat"}) server_->Post(path, api);

  port_ = server_->bind_to_any_port("127.0.0.1");
  if (port_ <= 0) throw std::runtime_error("product service: cannot bind 127.0.0.1");
  thread_ = std::thread([this] { server_->listen_after_bind(); });
  // A stop() before the loop runs would be lost and the join would hang.
  while (!server_->is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

ProductService::~ProductService() {
  {
    std::lock_guard lock(mu_);
    // stopping_ is set under the lock and all waiters are woken before stop(). Any handler held in
    // wait_delay then returns at once, and the join does not wait out its delay.
    stopping_ = true;
  }
  cv_.notify_all();
  server_->stop();
  if (thread_.joinable()) thread_.join();
}

std::string ProductService::url() const { return "http://127.0.0.1:" + std::to_string(port_); }

void ProductService::answer(Answer a) {
  // The fixed answer is wrapped in a handler that returns it for every upload.
  on_transcribe([a](const TranscribeUpload&) { return a; });
}

void ProductService::answer_transcript(const std::string& transcript) { answer(Answer{200, success_body(transcript)}); }

void ProductService::on_transcribe(TranscribeHandler handler) {
  std::lock_guard lock(mu_);
  handler_ = std::move(handler);
}

void ProductService::decode_uploads(bool on) {
  std::lock_guard lock(mu_);
  decode_ = on;
}

void ProductService::answer_reports(int status) {
  std::lock_guard lock(mu_);
  report_status_ = status;
}

std::vector<TranscribeUpload> ProductService::uploads() const {
  std::lock_guard lock(mu_);
  return uploads_;
}

std::vector<ReportRequest> ProductService::reports() const {
  std::lock_guard lock(mu_);
  return reports_;
}

void ProductService::answer_api(const std::string& path, Answer answer) {
  std::lock_guard lock(mu_);
  api_answers_[path] = std::move(answer);
}

std::vector<ApiRequest> ProductService::api_requests() const {
  std::lock_guard lock(mu_);
  return api_requests_;
}

bool ProductService::wait_for_api(const std::string& path, std::size_t count, std::chrono::milliseconds limit) const {
  std::unique_lock lock(mu_);
  // Counts requests for this exact path with any method. Returns false when fewer than count
  // arrived within limit.
  return cv_.wait_for(lock, limit, [&] {
    std::size_t n = 0;
    for (const auto& r : api_requests_) n += r.path == path;
    return n >= count;
  });
}

std::vector<std::string> ProductService::paths() const {
  std::lock_guard lock(mu_);
  return paths_;
}

bool ProductService::wait_for_uploads(std::size_t n, std::chrono::milliseconds limit) const {
  std::unique_lock lock(mu_);
  return cv_.wait_for(lock, limit, [&] { return uploads_.size() >= n; });
}

bool ProductService::wait_for_reports(std::size_t n, std::chrono::milliseconds limit) const {
  std::unique_lock lock(mu_);
  return cv_.wait_for(lock, limit, [&] { return reports_.size() >= n; });
}

// Sleeps up to delay and ends early once the destructor sets stopping_. A zero or negative delay
// returns at once.
void ProductService::wait_delay(std::chrono::milliseconds delay) {
  if (delay.count() <= 0) return;
  std::unique_lock lock(mu_);
  cv_.wait_for(lock, delay, [&] { return stopping_; });
}

}  // namespace qv::testing
