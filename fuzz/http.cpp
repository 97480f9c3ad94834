// The HTTP client's handling of a response: headers looked up by name, the
// status text, and the body decoded by the charset the answer names.

#include "fuzz/fuzz_input.hpp"
#include "platform/http.hpp"
#include "src/config.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  namespace http = platform::http;
  const std::string_view input = qv::fuzz::text(data, size);
  // status(2 bytes) content-type NUL other header NUL body
  int status = size >= 2 ? (data[0] << 8 | data[1]) % 1000 : 200;
  auto p = qv::fuzz::pieces(size >= 2 ? input.substr(2) : input, 3);
  http::Response response;
  response.status = status;
  response.headers = {{"Content-Type", std::string(p[0])}, {"X-Other", std::string(p[1])}};
  response.body = std::string(p[2]);
  (void)response.status_text();
  (void)response.header("content-type");
  (void)http::valid_header_value(p[1]);
  (void)http::valid_token(p[1]);
  const std::string decoded = response.text();
  qv::fuzz::require(config::is_valid_utf8(decoded), "decoded text is UTF-8");
  (void)http::decode_text(p[2], p[0]);
  return 0;
}
