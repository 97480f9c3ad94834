// The transcription client: the envelope readers, the upload against the
// loopback product service (request shape, every message of the table,
// timeouts, odd bodies) and the three command bodies of the web
// interface's path.

#include "src/transcribe.hpp"

#include "platform/fake/audio_input_fake.hpp"
#include "src/audio.hpp"
#include "src/auth.hpp"
#include "src/config.hpp"
#include "src/grammar_monitor.hpp"
#include "src/hotkey.hpp"
#include "tests/support/product_service.hpp"
#include "tests/support/test_app.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <future>
#include <random>

namespace fake = platform::audio_input::fake;
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using namespace std::string_literals;
using qv::testing::Answer;
using qv::testing::ProductService;
using transcribe::ApiError;
using transcribe::ApiErrorResponse;

namespace {

// ---- envelope readers --------------------------------------------------------------

TEST(TranscribeEnvelopes, SuccessResponseReadingRules) {
  // One row per body: ok says whether the reader accepts it, and success and transcript are
  // checked only when it does. The default of success lets refusal rows give just the body and
  // false.
  struct Case {
    std::string body;
    bool ok;
    bool success = false;
    std::optional<std::string> transcript;
  };
  // The "s" suffix on the NUL rows makes a std::string that keeps the embedded zero byte. A plain
  // literal would be cut at the NUL and test an ordinary body instead.
  const Case cases[] = {
      {R"({"success":true,"data":{"transcript":"hi"}})", true, true, "hi"},
      {R"({"data":{"transcript":"hi","words":[1,2],"x":{"y":1}},"success":true,"extra":null})", true, true, "hi"},
      {" \t\r\n{\"success\":false}\n ", true, false, std::nullopt},
      {R"({"success":true,"data":null})", true, true, std::nullopt},
      {R"([true,["hi"]])", true, true, "hi"},                   // array form throughout
      {R"([true,{"transcript":"hi"}])", true, true, "hi"},      // forms mix per record
      {R"({"success":true,"data":["hi"]})", true, true, "hi"},
      {R"([false,null])", true, false, std::nullopt},
      // An unlisted member may repeat: it is ignored whole.
      {R"({"success":true,"meta":1,"meta":{"a":1,"a":2},"data":{"transcript":"hi"}})", true, true, "hi"},
      // Refusals.
      {R"({"success":true,"success":true})", false},
      {R"({"success":true,"data":{"transcript":"a"},"data":{"transcript":"b"}})", false},
      {R"({"success":true,"data":{"transcript":"a","transcript":"b"}})", false},
      {R"({"success":true,"data":null,"data":null})", false},  // a repeat is refused even as null
      {R"({"success":"true"})", false},
      {R"({"success":1})", false},
      {R"({"success":null})", false},  // required: null is absent
      {R"({"data":{"transcript":"hi"}})", false},
      {R"({"success":true,"data":{}})", false},
      {R"({"success":true,"data":{"transcript":null}})", false},
      {R"({"success":true,"data":{"transcript":5}})", false},
      {R"({"success":true,"data":"hi"})", false},
      {R"([true])", false},
      {R"([true,["hi"],null])", false},
      {R"([true,[]])", false},
      {R"(true)", false},
      {R"("success")", false},
      {R"({"success":true} {"success":true})", false},  // two values
      {R"({"success":true}x)", false},
      {"\xEF\xBB\xBF{\"success\":true}", false},  // a byte-order mark is not white space
      {"{\"success\":true}\0"s, false},
      {"{\"success\":true,\"x\":\"a\0b\"}"s, false},  // a NUL inside a string
      {R"({"success":true,})", false},
      {R"(// note
{"success":true})", false},
      {"", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    auto r = transcribe::read_transcription_response(c.body);
    // ASSERT_EQ returns from the whole test, not just this iteration, so the first body whose
    // acceptance differs from the table ends the run, and the reader's error text is printed with
    // it.
    ASSERT_EQ(r.has_value(), c.ok) << (r ? "" : r.error());
    // Refused bodies have no fields to compare, so the loop moves on.
    if (!r) continue;
    EXPECT_EQ(r->success, c.success);
    // Data presence is matched separately from the transcript, so {"success":true,"data":null} is
    // an accepted reply with success and no data. That is distinct from a refusal.
    ASSERT_EQ(r->data.has_value(), c.transcript.has_value());
    if (c.transcript) {
      EXPECT_EQ(r->data->transcript, *c.transcript);
    }
  }
}

// The error reader is looser than the success reader. Code and message are optional, with null
// counting as absent. Unlisted members such as detail are ignored, and error may be missing or
// null. The success member is still required, and a repeated code is still refused.
TEST(TranscribeEnvelopes, ErrorResponseReadingRules) {
  struct Case {
    const char* body;
    // The whole expected struct is compared with ==, so ApiErrorResponse and ApiError must be
    // equality-comparable.
    std::optional<ApiErrorResponse> want;  // nullopt: refused
  };
  const Case cases[] = {
      {R"({"success":false,"error":{"code":"UNAUTHORIZED","message":"Token expired"}})",
       ApiErrorResponse{false, ApiError{"UNAUTHORIZED", "Token expired"}}},
      {R"({"error":{"message":"m"},"success":true})", ApiErrorResponse{true, ApiError{std::nullopt, "m"}}},
      {R"({"success":false,"error":{}})", ApiErrorResponse{false, ApiError{}}},
      {R"({"success":false,"error":{"code":"","message":""}})", ApiErrorResponse{false, ApiError{"", ""}}},
      {R"({"success":false,"error":{"code":null,"message":null,"detail":"x"}})", ApiErrorResponse{false, ApiError{}}},
      {R"({"success":false})", ApiErrorResponse{false, std::nullopt}},
      {R"({"success":false,"error":null})", ApiErrorResponse{false, std::nullopt}},
      {R"([false,["E","m"]])", ApiErrorResponse{false, ApiError{"E", "m"}}},
      {R"([false,[null,null]])", ApiErrorResponse{false, ApiError{}}},
      {R"([false,{"code":"E"}])", ApiErrorResponse{false, ApiError{"E", std::nullopt}}},
      {R"({"error":{"code":"E","message":"m"}})", std::nullopt},  // no success member
      {R"({"success":false,"error":"boom"})", std::nullopt},
      {R"({"success":false,"error":{"code":404}})", std::nullopt},
      {R"({"success":false,"error":{"code":"a","code":"b"}})", std::nullopt},
      {R"({"success":false,"error":["E"]})", std::nullopt},
      {R"([false])", std::nullopt},
      {"Bad Gateway", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    auto r = transcribe::read_error_response(c.body);
    ASSERT_EQ(r.has_value(), c.want.has_value()) << (r ? "" : r.error());
    if (r) {
      EXPECT_EQ(*r, *c.want);
    }
  }
}

// One hundred thousand nested arrays are refused rather than crashing the process, while a hundred
// levels are accepted. Any nesting limit the reader keeps therefore lies between those two depths.
TEST(TranscribeEnvelopes, DeepNestingIsRefusedWithoutHarm) {
  std::string deep = R"({"success":true,"x":)" + std::string(100000, '[') + std::string(100000, ']') + "}";
  EXPECT_FALSE(transcribe::read_transcription_response(deep));
  std::string fine = R"({"success":true,"x":)" + std::string(100, '[') + std::string(100, ']') + "}";
  EXPECT_TRUE(transcribe::read_transcription_response(fine));
}

// A missing message becomes "Unknown error", but an empty one is kept empty. A missing code
// becomes the status with its reason phrase, and 599 has no phrase, so it gets the placeholder
// text.
TEST(TranscribeEnvelopes, Fallbacks) {
  EXPECT_EQ(transcribe::error_message_or_default(std::nullopt), "Unknown error");
  EXPECT_EQ(transcribe::error_message_or_default(""), "");
  EXPECT_EQ(transcribe::error_message_or_default("Token expired"), "Token expired");
  EXPECT_EQ(transcribe::error_code_or_status(std::nullopt, 404), "404 Not Found");
  EXPECT_EQ(transcribe::error_code_or_status(std::nullopt, 500), "500 Internal Server Error");
  EXPECT_EQ(transcribe::error_code_or_status(std::nullopt, 599), "599 <unknown status code>");
  EXPECT_EQ(transcribe::error_code_or_status("", 500), "");
  EXPECT_EQ(transcribe::error_code_or_status("RATE_LIMITED", 429), "RATE_LIMITED");
}

// ---- the upload ----------------------------------------------------------------------

std::vector<uint8_t> every_byte() {
  // Eight rounds of 0 to 255 give 2,048 bytes, including NUL, CR and LF. The tricky suffix then
  // adds boundary-like text.
  std::vector<uint8_t> v;
  for (int round = 0; round < 8; ++round)
    for (int b = 0; b < 256; ++b) v.push_back(static_cast<uint8_t>(b));
  // Bytes that would confuse a careless multipart writer.
  const std::string tricky = "\r\n--boundary\r\nContent-Disposition: form-data\r\n\r\n";
  v.insert(v.end(), tricky.begin(), tricky.end());
  return v;
}

// One canned success answer serves all four calls, since answer_transcript leaves the same reply
// for every request.
TEST(TranscribeAudio, SendsTheMultipartRequestAsSpecified) {
  ProductService service;
  service.answer_transcript("hello there");
  const auto audio = every_byte();
  // Trailing slashes are removed however many there are.
  for (const char* tail : {"", "/", "//", "///"}) {
    SCOPED_TRACE(tail);
    // The token includes a dot and a hyphen, and the language is a region tag. Both must arrive
    // verbatim.
    auto r = transcribe::transcribe_audio(audio, "tok.en-value", service.url() + tail, "de-CH");
    ASSERT_TRUE(r) << r.error().chain();
    EXPECT_EQ(*r, "hello there");
  }
  // Whatever number of slashes ended the base URL, the request path is exactly /api/transcribe,
  // never //api/transcribe.
  for (const auto& path : service.paths()) EXPECT_EQ(path, "/api/transcribe");
  // One upload is recorded per call, so the four tails give four.
  ASSERT_EQ(service.uploads().size(), 4u);
  const auto up = service.uploads().back();
  EXPECT_EQ(up.method, "POST");
  EXPECT_EQ(up.authorization, "Bearer tok.en-value");
  // The boundary is chosen by the client, so only the prefix of the header is fixed.
  EXPECT_TRUE(up.content_type.starts_with("multipart/form-data; boundary=")) << up.content_type;
  ASSERT_TRUE(up.multipart_ok);
  // Exactly two parts are expected, file first and language second.
  ASSERT_EQ(up.parts.size(), 2u);
  EXPECT_EQ(up.parts[0].name, "file");
  EXPECT_EQ(up.parts[0].filename, "recording.ogg");
  EXPECT_EQ(up.parts[0].content_type, "audio/ogg");
  // The content includes the fake boundary lines from every_byte. Equality shows the client's
  // boundary never occurs inside the audio bytes.
  EXPECT_EQ(up.parts[0].content, std::string(audio.begin(), audio.end()));
  EXPECT_EQ(up.parts[1].name, "language");
  // The language part is a plain field, with neither a filename nor a content type.
  EXPECT_EQ(up.parts[1].filename, "");
  EXPECT_EQ(up.parts[1].content_type, "");
  EXPECT_EQ(up.parts[1].content, "de-CH");
}

// The part "file" holds exactly the stream handed over, also a stream of
// many megabytes (an hour of speech is about 10 MB), from both forms of the
// upload.
TEST(TranscribeAudio, TheFilePartIsExactlyTheStream) {
  ProductService service;
  service.decode_uploads(false);
  // 11u << 20 is 11 × 1,048,576 = 11,534,336 bytes.
  std::vector<uint8_t> hour(11u << 20);
  // The fixed seed gives the same stream on every run. Each 32-bit draw is cut to its low byte.
  std::mt19937 random(11);
  for (auto& b : hour) b = static_cast<uint8_t>(random());
  struct Case {
    const char* what;
    std::vector<uint8_t> stream;
    bool async;
  };
  const std::vector<Case> cases = {
      {"every byte value", every_byte(), false},
      {"11 MiB", hour, false},
      {"11 MiB, without waiting", hour, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // r starts as a failure, so a branch that never assigned it would fail the assertion below.
    qv::Result<std::string> r = qv::fail("unset");
    if (c.async) {
      // The async form hands its result to a callback. The promise carries it back to this thread.
      // The empty braces fill the fifth parameter, the position where transcribe_audio takes its
      // Timeouts.
      std::promise<qv::Result<std::string>> answer;
      auto future = answer.get_future();
      transcribe::transcribe_audio_async(c.stream, "t", service.url(), "en", {},
                                         [&](qv::Result<std::string> text) { answer.set_value(std::move(text)); });
      // get() blocks until the callback has run, so a callback that never fires would hang the
      // test.
      r = future.get();
    } else {
      r = transcribe::transcribe_audio(c.stream, "t", service.url(), "en");
    }
    ASSERT_TRUE(r) << r.error().chain();
    const auto up = service.uploads().back();
    ASSERT_TRUE(up.multipart_ok);
    ASSERT_EQ(up.parts.size(), 2u);
    const qv::testing::UploadPart* file = up.part("file");
    ASSERT_NE(file, nullptr);
    EXPECT_EQ(file->content.size(), c.stream.size());
    // EXPECT_TRUE on == is used instead of EXPECT_EQ, so a mismatch of 11 MiB does not print both
    // strings in full.
    EXPECT_TRUE(file->content == std::string(c.stream.begin(), c.stream.end())) << "the uploaded bytes differ";
    EXPECT_EQ(up.language(), "en");
  }
}

// Each reply is traced to the caller's final text. A reply that reads as an error envelope with an
// error object gives "Transcription failed (code): message", using the fallbacks above. A non-2xx
// reply that does not, gives the status and the raw body. Any 2xx reply is read only as a success
// envelope, and its transcript is returned untrimmed. An empty transcript is refused, but a blank
// one is not. Bodies are decoded by their charset, with invalid UTF-8 replaced by U+FFFD. A 302 is
// reported, not followed.
TEST(TranscribeAudio, EveryAnswerEndsInItsMessage) {
  struct Case {
    const char* what;
    Answer answer;
    std::string want;  // the transcript (ok) or the message
    bool ok = false;
  };
  const std::vector<Case> cases = {
      {"401 envelope", {401, R"({"success":false,"error":{"code":"UNAUTHORIZED","message":"Token expired"}})"},
       "Transcription failed (UNAUTHORIZED): Token expired"},
      {"500 empty error", {500, R"({"success":false,"error":{}})"},
       "Transcription failed (500 Internal Server Error): Unknown error"},
      {"500 empty strings", {500, R"({"success":false,"error":{"code":"","message":""}})"}, "Transcription failed (): "},
      {"429 message only", {429, R"({"success":false,"error":{"message":"Slow down"}})"},
       "Transcription failed (429 Too Many Requests): Slow down"},
      {"400 no error", {400, R"({"success":false})"},
       R"(Transcription request failed with status 400 Bad Request: {"success":false})"},
      {"400 null error", {400, R"({"success":false,"error":null})"},
       R"(Transcription request failed with status 400 Bad Request: {"success":false,"error":null})"},
      {"404 no success", {404, R"({"error":{"code":"NF","message":"gone"}})"},
       R"(Transcription request failed with status 404 Not Found: {"error":{"code":"NF","message":"gone"}})"},
      {"502 text", {502, "upstream down\n", "text/plain"},
       "Transcription request failed with status 502 Bad Gateway: upstream down\n"},
      {"599 unknown code", {599, "", "text/plain"}, "Transcription request failed with status 599 <unknown status code>: "},
      {"302 not followed", {302, "moved", "text/plain"}, "Transcription request failed with status 302 Found: moved"},
      {"503 array envelope", {503, R"([false,["BUSY","try later"]])"}, "Transcription failed (BUSY): try later"},
      {"500 invalid UTF-8", {500, "bad \xFF\xFE bytes", "text/plain"},
       "Transcription request failed with status 500 Internal Server Error: bad \uFFFD\uFFFD bytes"},
      {"500 Latin-1", {500, "caf\xE9", "text/plain; charset=iso-8859-1"},
       "Transcription request failed with status 500 Internal Server Error: caf\u00E9"},
      {"200 extra members", {200, R"({"success":true,"data":{"transcript":"Hi.","lang":"en"},"t":1})"}, "Hi.", true},
      {"200 one blank", {200, R"({"success":true,"data":{"transcript":" "}})"}, " ", true},
      {"200 untrimmed", {200, R"({"success":true,"data":{"transcript":"\n a b \t"}})"}, "\n a b \t", true},
      {"200 array form", {200, R"([true,["From an array."]])"}, "From an array.", true},
      {"201 counts as success", {201, R"({"success":true,"data":{"transcript":"made"}})"}, "made", true},
      {"200 empty", {200, R"({"success":true,"data":{"transcript":""}})"}, "Transcription returned empty text"},
      {"200 success false", {200, R"({"success":false,"data":{"transcript":"x"}})"}, "API returned success=false"},
      {"200 no data", {200, R"({"success":true})"}, "Transcription response missing data field"},
      {"200 null data", {200, R"({"success":true,"data":null})"}, "Transcription response missing data field"},
      {"200 empty data", {200, R"({"success":true,"data":{}})"}, "Failed to parse transcription response JSON"},
      {"200 string success", {200, R"({"success":"true","data":{"transcript":"x"}})"},
       "Failed to parse transcription response JSON"},
      {"200 duplicate", {200, R"({"success":true,"success":true,"data":{"transcript":"x"}})"},
       "Failed to parse transcription response JSON"},
      {"200 plain text", {200, "ok", "text/plain"}, "Failed to parse transcription response JSON"},
      {"200 error envelope", {200, R"({"success":false,"error":{"code":"E","message":"m"}})"},
       "API returned success=false"},
  };
  // One service serves every row, and answer() replaces its reply before each call.
  ProductService service;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    service.answer(c.answer);
    auto r = transcribe::transcribe_audio(every_byte(), "t", service.url(), "en");
    // On an unexpected outcome, at most 300 characters of the transcript or error chain are
    // printed.
    ASSERT_EQ(r.has_value(), c.ok) << (r ? *r : r.error().chain()).substr(0, 300);
    if (c.ok) {
      EXPECT_EQ(*r, c.want);
    } else {
      // Only the outermost message is compared, not the whole chain of causes.
      EXPECT_EQ(r.error().message(), c.want);
    }
  }
}

// The service's text in a message is at most 1,000 characters, cut at a
// character and marked with "…": in the plain form and in both envelope fields.
TEST(TranscribeAudio, TheServicesTextInAMessageIsBounded) {
  // The bound counts characters, not bytes. 1,001 euro signs (3,003 bytes) are cut after the
  // 1,000th, at byte 3,000, and then the three-byte ellipsis is added. Exactly 1,000 characters
  // get no mark.
  const std::string ellipsis = "\u2026";
  auto repeat = [](std::string_view unit, std::size_t n) {
    std::string out;
    for (std::size_t i = 0; i < n; ++i) out += unit;
    return out;
  };
  const std::string plain = "Transcription request failed with status 500 Internal Server Error: ";
  struct Case {
    const char* what;
    Answer answer;
    std::string want;
  };
  // The 16 MiB body still yields a status message, so kMaxResponseBytes is at least 16,777,216. In
  // the envelope row, code and message are each cut on their own: 1,200 C's become 1,000 C's plus
  // the mark, and 1,001 é become 1,000 plus the mark.
  const std::vector<Case> cases = {
      {"empty", {500, "", "text/plain"}, plain},
      {"1,000", {500, repeat("x", 1000), "text/plain"}, plain + repeat("x", 1000)},
      {"1,001", {500, repeat("x", 1001), "text/plain"}, plain + repeat("x", 1000) + ellipsis},
      {"16 MiB", {500, repeat("x", 16u << 20), "text/plain"}, plain + repeat("x", 1000) + ellipsis},
      // Three-byte characters: the cut falls between two of them, never inside one.
      {"multi-byte at the cut", {500, repeat("\u20AC", 1001), "text/plain"},
       plain + repeat("\u20AC", 1000) + ellipsis},
      {"envelope fields", {400, R"({"success":false,"error":{"code":")" + repeat("C", 1200) + R"(","message":")" +
                                 repeat("\u00E9", 1001) + R"("}})"},
       "Transcription failed (" + repeat("C", 1000) + ellipsis + "): " + repeat("\u00E9", 1000) + ellipsis},
  };
  ProductService service;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    service.answer(c.answer);
    auto r = transcribe::transcribe_audio(every_byte(), "t", service.url(), "en");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), c.want);
  }
}

TEST(TranscribeAudio, TransportFailures) {
  // A port that was just free: nothing listens there.
  std::string closed_url;
  { ProductService gone; closed_url = gone.url(); }
  struct Case {
    const char* what;
    std::string url;
    std::string want;
  };
  // Every way of failing to reach a server gives the same outer message. These are a refused
  // connection, an empty URL, text that is not a URL, and a scheme other than HTTP.
  const Case cases[] = {
      {"connection refused", closed_url, "Failed to send transcription request"},
      {"empty api_url", "", "Failed to send transcription request"},
      {"not a URL", "::nonsense::", "Failed to send transcription request"},
      {"other scheme", "ftp://127.0.0.1:1", "Failed to send transcription request"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto r = transcribe::transcribe_audio(every_byte(), "t", c.url, "en");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), c.want);
  }
  // A token that cannot travel in a header is refused before anything is
  // sent, and the client's message never quotes it.
  ProductService service;
  // A CR LF in the token would split the Authorization header into two. The client refuses it
  // before any request leaves.
  auto r = transcribe::transcribe_audio(every_byte(), "secret\r\nX-Evil: 1", service.url(), "en");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "Failed to send transcription request");
  // chain() includes the inner causes as well, and none of them may contain the token's text.
  EXPECT_EQ(r.error().chain().find("secret"), std::string::npos) << r.error().chain();
  // No upload is recorded, so nothing reached the service.
  EXPECT_TRUE(service.uploads().empty());
}

TEST(TranscribeAudio, AServiceSlowerThanTheTotalTimeoutFails) {
  // Only the total limit is cut to 300 ms. The connect limit keeps the default 10 s from
  // DefaultLimitsAreTheProducts, so connecting succeeds and the total limit is what fires.
  const transcribe::Timeouts quick{300ms, 10s};
  ProductService service;
  // Stalled before the head.
  service.answer(Answer{200, ProductService::success_body("late"), "application/json", 30s});
  auto r = transcribe::transcribe_audio(every_byte(), "t", service.url(), "en", quick);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "Failed to send transcription request");
  // The head came, the body stalled: the timeout covers the body too.
  Answer body_late{200, ProductService::success_body("late")};
  // Here the head arrives at once and only the body waits. The failure then moves to the body read
  // and gets its own message.
  body_late.body_delay = 30s;
  service.answer(body_late);
  r = transcribe::transcribe_audio(every_byte(), "t", service.url(), "en", quick);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "Failed to read transcription response body");
}

TEST(TranscribeAudio, ABodyPastTheLimitIsAReadFailure) {
  ProductService service;
  // A body one byte over the limit is a read failure even on an error status. It is not cut down
  // into a bounded message.
  service.answer(Answer{500, std::string(transcribe::kMaxResponseBytes + 1, 'x'), "text/plain"});
  auto r = transcribe::transcribe_audio(every_byte(), "t", service.url(), "en");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "Failed to read transcription response body");
}

TEST(TranscribeAudio, DefaultLimitsAreTheProducts) {
  const transcribe::Timeouts t;
  EXPECT_EQ(t.total, 60s);
  EXPECT_EQ(t.connect, 10s);
}

// Eight calls run at once, each sending its index as the language, and the handler echoes it back.
// A reply delivered to the wrong call would show up as a wrong number.
TEST(TranscribeAudio, OverlappingCallsEachGetTheirOwnAnswer) {
  ProductService service;
  service.on_transcribe([](const qv::testing::TranscribeUpload& up) {
    // language() is optional-like, and it is dereferenced because every call here sends one.
    return Answer{200, ProductService::success_body("echo " + *up.language())};
  });
  std::vector<std::thread> threads;
  // The slots are sized before the threads start, so each thread writes only its own element and
  // no lock is needed.
  std::vector<std::string> got(8);
  for (int i = 0; i < 8; ++i)
    threads.emplace_back([&, i] {
      auto r = transcribe::transcribe_audio(every_byte(), "t", service.url(), std::to_string(i));
      // On failure the message is stored instead of the echo, so the expectation shows what went
      // wrong.
      got[i] = r ? *r : r.error().message();
    });
  for (auto& t : threads) t.join();
  for (int i = 0; i < 8; ++i) EXPECT_EQ(got[i], "echo " + std::to_string(i));
}

// ---- command bodies --------------------------------------------------------------------

std::vector<float> tone(std::size_t n, uint32_t seed) {
  // The tone is a sine at 0.12 rad per sample, about 306 Hz at 16 kHz, with amplitude 0.4, plus
  // noise of at most ±0.05. Its RMS is roughly 0.28, well clear of the 0.05 check later.
  std::mt19937 g(seed);
  std::uniform_real_distribution<float> d(-0.5f, 0.5f);
  std::vector<float> v(n);
  for (std::size_t i = 0; i < n; ++i) v[i] = 0.4f * std::sin(static_cast<float>(i) * 0.12f) + 0.1f * d(g);
  return v;
}

// A signed-in user with settings pointing at the loopback service, on a
// temporary home folder; the recording device is 16 kHz mono, so a buffer of
// n samples is n / 16000 seconds.
class TranscribeCommands : public testing::Test {
 protected:
  // Each test gets its own folder from the process id and a counter. HOME is set and XDG_DATA_HOME
  // cleared before the settings and token are saved, so both are written with the test's
  // environment in place.
  void SetUp() override {
    home_ = fs::temp_directory_path() / fmt::format("qv-transcribe-{}-{}", ::getpid(), counter_++);
    fs::create_directories(home_);
    ::setenv("HOME", home_.c_str(), 1);
    ::unsetenv("XDG_DATA_HOME");
    config::Settings s;
    // The trailing slash exercises the same slash removal as the upload test.
    s.api_url = service.url() + "/";
    s.language = "fr";
    ASSERT_TRUE(config::save_settings(s));
    ASSERT_TRUE(auth::save_token("header.payload.sig"));
    // The fake is reset before the 16 kHz mono device is scripted, so no earlier test's device or
    // buffers remain.
    fake::reset();
    fake::DeviceScript d;
    d.sample_rate = 16000;
    d.channels = 1;
    fake::set_device(d);
    // Only events with these names are captured by app.events().
    app.record({"recording-started", "recording-stopped", "transcribing-started", "transcription-result",
                "transcription-error"});
    // These flags are process-wide and outlive a test, so each one starts cleared.
    hotkey::IS_RECORDING.store(false);
    hotkey::IS_TRANSCRIBING.store(false);
    grammar_monitor::GRAMMAR_MONITOR_PAUSED.store(false);
  }
  // A recording left running is stopped while the fake device still exists. The fake is reset only
  // after that.
  void TearDown() override {
    if (state().is_recording->load()) (void)audio::stop_recording(state());
    fake::reset();
    auth::delete_token();
    std::error_code ec;
    // The error_code overload keeps a failed removal from throwing during teardown.
    fs::remove_all(home_, ec);
  }
  audio::AudioState& state() { return app.handle().state<audio::AudioState>(); }
  // A fatal assertion in this helper ends only the helper, not the calling test.
  void record_samples(std::size_t n) {
    ASSERT_TRUE(audio::start_recording(app.handle(), state()));
    ASSERT_TRUE(fake::deliver({tone(n, 7)}));
  }
  void expect_flags_untouched() {
    EXPECT_FALSE(hotkey::IS_RECORDING.load());
    EXPECT_FALSE(hotkey::IS_TRANSCRIBING.load());
    EXPECT_FALSE(grammar_monitor::GRAMMAR_MONITOR_PAUSED.load());
  }

  // The counter keeps folder names distinct across tests within one process.
  static inline int counter_ = 0;
  fs::path home_;
  ProductService service;
  // AudioState is registered with the app, so state() can look it up through the handle.
  qv::testing::TestApp app{[](fw::Builder& b) { b.manage(audio::AudioState{}); }};
};

TEST_F(TranscribeCommands, TranscribeCmdUploadsTheGivenBytesWithTheSettings) {
  service.answer_transcript("from the page");
  // transcribe_cmd takes only the bytes. The token, URL and language come from the saved settings
  // and token.
  auto r = transcribe::transcribe_cmd({1, 2, 3, 0, 255});
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(*r, "from the page");
  ASSERT_EQ(service.uploads().size(), 1u);
  const auto up = service.uploads()[0];
  EXPECT_EQ(up.authorization, "Bearer header.payload.sig");
  // The explicit length of 5 keeps the zero byte in the expected string.
  EXPECT_EQ(up.part("file")->content, std::string("\x01\x02\x03\x00\xFF", 5));
  EXPECT_EQ(up.language(), "fr");
  // This command emits no recorded event and changes none of the global flags.
  EXPECT_TRUE(app.events().empty());
  expect_flags_untouched();
}

TEST_F(TranscribeCommands, WithoutATokenNothingIsSent) {
  auth::delete_token();
  auto r = transcribe::transcribe_cmd({1, 2, 3});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "Not logged in \u2014 no auth token found");
  EXPECT_TRUE(service.uploads().empty());
}

// Each command error is a single string, the outer message, never the chain of causes.
TEST_F(TranscribeCommands, FailuresAnswerTheOutermostMessageOnly) {
  service.answer(Answer{401, R"({"success":false,"error":{"code":"UNAUTHORIZED","message":"Token expired"}})"});
  EXPECT_EQ(transcribe::transcribe_cmd({1}).error(), "Transcription failed (UNAUTHORIZED): Token expired");
  // The settings are reloaded, and only the URL is cleared before saving.
  config::Settings s = config::load_settings();
  s.api_url = "";
  ASSERT_TRUE(config::save_settings(s));
  EXPECT_EQ(transcribe::transcribe_cmd({1}).error(), "Failed to send transcription request");
}

TEST_F(TranscribeCommands, StopAndTranscribeKeepsHalfASecond) {
  struct Case {
    std::size_t samples;
    bool uploads;
  };
  // At 16 kHz, 7,840 samples are 0.49 s and are refused, while 8,000 samples are exactly 0.5 s and
  // are sent. So half a second counts as long enough.
  for (const Case c : {Case{7840, false}, Case{8000, true}, Case{16000, true}}) {
    SCOPED_TRACE(c.samples);
    const std::size_t before_uploads = service.uploads().size();
    const std::size_t before_events = app.events().size();
    record_samples(c.samples);
    auto r = transcribe::stop_and_transcribe_cmd(app.handle(), state());
    EXPECT_FALSE(state().is_recording->load());
    // The stop event may arrive after the call returns, so the test waits for it.
    ASSERT_TRUE(app.wait_for_events(before_events + 1));
    EXPECT_EQ(app.events().back().name, "recording-stopped");
    EXPECT_TRUE(app.events().back().payload.is_null());
    if (c.uploads) {
      ASSERT_TRUE(r) << r.error();
      EXPECT_EQ(*r, "Hello from the loopback service.");
      ASSERT_EQ(service.uploads().size(), before_uploads + 1);
      const auto up = service.uploads().back();
      ASSERT_TRUE(up.decoded()) << up.open_error;
      // 20 ms packets, the last one padded; the pre-skip is taken off.
      EXPECT_NEAR(up.seconds(), static_cast<double>(c.samples) / 16000.0, 0.03);
      // An RMS above 0.05 shows the upload decodes to the tone rather than silence.
      EXPECT_GT(up.rms, 0.05);
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error(), "Recording too short");
      EXPECT_EQ(service.uploads().size(), before_uploads);
    }
  }
  // Only "recording-stopped", once per stop.
  EXPECT_EQ(app.event_names(), std::vector<std::string>(3, "recording-stopped"));
  expect_flags_untouched();
}

TEST_F(TranscribeCommands, StopAndTranscribeWithoutATokenStillStops) {
  auth::delete_token();
  record_samples(16000);
  // The recording is stopped before the token is checked, so a missing token still ends capture.
  auto r = transcribe::stop_and_transcribe_cmd(app.handle(), state());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "Not logged in \u2014 no auth token found");
  EXPECT_FALSE(state().is_recording->load());
  EXPECT_EQ(app.event_names(), std::vector<std::string>{"recording-stopped"});
  EXPECT_TRUE(service.uploads().empty());
  // The recording is gone: a second stop has nothing to stop.
  EXPECT_EQ(transcribe::stop_and_transcribe_cmd(app.handle(), state()).error(), "Not currently recording");
  EXPECT_EQ(app.event_names().size(), 1u);
}

TEST_F(TranscribeCommands, PreviewLeavesTheRecordingRunningWhateverTheOutcome) {
  record_samples(16000 * 3);
  // Three seconds give the message "3.0s < 5s". The preview needs at least 5 s.
  EXPECT_EQ(transcribe::preview_transcribe_cmd(state()).error(), "Too short for preview (3.0s < 5s)");
  EXPECT_TRUE(state().is_recording->load());
  ASSERT_TRUE(fake::deliver({tone(16000 * 3, 8)}));

  auto ok = transcribe::preview_transcribe_cmd(state());
  ASSERT_TRUE(ok) << ok.error();
  EXPECT_EQ(*ok, "Hello from the loopback service.");
  EXPECT_TRUE(state().is_recording->load());
  ASSERT_EQ(service.uploads().size(), 1u);
  // The preview sends everything captured so far, 3 s plus 3 s, without taking it out of the
  // running recording.
  EXPECT_NEAR(service.uploads()[0].seconds(), 6.0, 0.03);

  service.answer(Answer{500, "boom", "text/plain"});
  EXPECT_EQ(transcribe::preview_transcribe_cmd(state()).error(),
            "Transcription request failed with status 500 Internal Server Error: boom");
  auth::delete_token();
  EXPECT_EQ(transcribe::preview_transcribe_cmd(state()).error(), "Not logged in \u2014 no auth token found");
  EXPECT_TRUE(state().is_recording->load());
  // Capture went on throughout and the final stop has all of it.
  ASSERT_TRUE(fake::deliver({tone(16000, 9)}));
  auto rec = audio::stop_recording(state());
  ASSERT_TRUE(rec);
  // 3 + 3 + 1 seconds delivered at 16 kHz is 112,000 samples, which is 7.0 s. Neither a preview
  // nor a failure lost any of it.
  EXPECT_DOUBLE_EQ(rec->duration, 7.0);
  // No recorded event appeared at all: starting, previewing and a direct stop_recording emit none
  // of the captured names.
  EXPECT_TRUE(app.events().empty());
  expect_flags_untouched();
}

TEST_F(TranscribeCommands, PreviewWithoutARecording) {
  // With no recording, each command gives its own message and emits nothing.
  EXPECT_EQ(transcribe::preview_transcribe_cmd(state()).error(), "No active recording session");
  EXPECT_EQ(transcribe::stop_and_transcribe_cmd(app.handle(), state()).error(), "Not currently recording");
  EXPECT_TRUE(app.events().empty());
}

}  // namespace
