// The trigger-path recording flow: the sign-in check and its JWT rules, and
// every end of a dictation with its flags, standard-error lines, error
// reports and events, against the loopback product service and the fake
// platform (audio device, pasteboard with a focused application, keyboard
// events, Accessibility).

#include "src/grammar_monitor.hpp"
#include "src/hotkey.hpp"

#include "platform/fake/accessibility_fake.hpp"
#include "platform/fake/audio_input_fake.hpp"
#include "platform/fake/cg_event_fake.hpp"
#include "platform/fake/pasteboard_fake.hpp"
#include "src/audio.hpp"
#include "src/auth.hpp"
#include "src/config.hpp"
#include "src/telemetry.hpp"
#include "tests/support/product_service.hpp"
#include "tests/support/test_app.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <sodium.h>

#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <sstream>

namespace audio_fake = platform::audio_input::fake;
namespace board = platform::pasteboard::fake;
namespace keys = platform::cg_event::fake;
namespace ax = platform::accessibility::fake;
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using qv::testing::Answer;
using qv::testing::ProductService;

namespace {

// ---- the JWT expiry rule -------------------------------------------------------------

std::string b64(std::string_view bytes, int variant = sodium_base64_VARIANT_URLSAFE_NO_PADDING) {
  std::string out(sodium_base64_encoded_len(bytes.size(), variant), '\0');
  sodium_bin2base64(out.data(), out.size(), reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(),
                    variant);
  out.resize(std::strlen(out.c_str()));
  return out;
}

std::string jwt(std::string_view payload) { return "eyJhbGciOiJIUzI1NiJ9." + b64(payload) + ".c2ln"; }

constexpr uint64_t kNow = 1'700'000'000;

TEST(JwtExpiryRule, ShapesThatAreNotThreePiecesPass) {
  for (const char* token : {"", "opaque", "a.b", "a.b.c.d", "...", ".", "x." }) {
    SCOPED_TRACE(token);
    EXPECT_TRUE(hotkey::token_allows_start(token, kNow));
  }
  // Four pieces pass even when the second holds an expired payload.
  EXPECT_TRUE(hotkey::token_allows_start(jwt(R"({"exp":1})") + ".more", kNow));
}

TEST(JwtExpiryRule, ExpClaims) {
  struct Case {
    std::string payload;
    bool passes;
  };
  const Case cases[] = {
      {fmt::format(R"({{"exp":{}}})", kNow), false},  // now == exp: expired
      {fmt::format(R"({{"exp":{}}})", kNow + 1), true},
      {fmt::format(R"({{"exp":{}}})", kNow - 1), false},
      {fmt::format(R"({{"sub":"u","exp":{},"iat":1}})", kNow - 3600), false},
      {fmt::format(" \n{{\"exp\":{}}} ", kNow), false},  // white space around the value
      {R"({"exp":0})", false},
      {R"({"exp":1.5e9})", true},
      {R"({"exp":1e3})", true},
      {R"({"exp":1500000000.0})", true},
      {R"({"exp":-1})", true},
      {R"({"exp":-0})", true},
      {R"({"exp":"1"})", true},
      {R"({"exp":null})", true},
      {R"({"exp":true})", true},
      {R"({"exp":[1]})", true},
      {R"({"exp":18446744073709551615})", true},   // u64 max lies in the future
      {R"({"exp":18446744073709551616})", true},   // too large: no expiry
      {R"({"sub":"u"})", true},
      {R"({})", true},
      {R"([{"exp":1}])", true},
      {R"("exp")", true},
      {R"({"exp":1} trailing)", true},
      {R"({"exp":1)", true},
      {"{\"exp\":1,\"n\":\"\xFF\"}", true},  // not UTF-8: not JSON
      {std::string("{\"exp\":1}\0", 10), true},    // a NUL byte is not white space
      {"\xEF\xBB\xBF{\"exp\":1}", true},             // nor is a byte-order mark
      {"", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.payload);
    EXPECT_EQ(hotkey::token_allows_start(jwt(c.payload), kNow), c.passes);
  }
}

TEST(JwtExpiryRule, OnlyStrictUrlSafeBase64WithoutPaddingIsRead) {
  // Bytes whose encoding needs the two alphabet-specific characters, and a
  // length that needs padding.
  const std::string payload = R"({"exp":1,"x":"???>>>~~aa"})";
  const std::string url_safe = b64(payload);
  const std::string standard = b64(payload, sodium_base64_VARIANT_ORIGINAL_NO_PADDING);
  const std::string padded = b64(payload, sodium_base64_VARIANT_URLSAFE);
  ASSERT_NE(url_safe.find_first_of("-_"), std::string::npos);
  ASSERT_NE(standard.find_first_of("+/"), std::string::npos);
  ASSERT_NE(padded.find('='), std::string::npos);
  ASSERT_EQ(url_safe.size() % 4, 3u);  // two bytes in the last group: two unused bits

  auto token = [](const std::string& p) { return "h." + p + ".s"; };
  EXPECT_FALSE(hotkey::token_allows_start(token(url_safe), kNow)) << "the expired claim is read";
  EXPECT_TRUE(hotkey::token_allows_start(token(standard), kNow));
  EXPECT_TRUE(hotkey::token_allows_start(token(padded), kNow));
  EXPECT_TRUE(hotkey::token_allows_start(token(url_safe + "AA"), kNow)) << "length 4k+1";
  EXPECT_TRUE(hotkey::token_allows_start(token(url_safe + "A"), kNow)) << "decodes with a NUL byte after the value";
  EXPECT_TRUE(hotkey::token_allows_start(token(url_safe + " "), kNow));
  EXPECT_TRUE(hotkey::token_allows_start(token("!" + url_safe), kNow));
  // Non-zero unused bits in the last character.
  std::string loose = url_safe;
  const std::string alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  loose.back() = alphabet[alphabet.find(loose.back()) | 1];
  ASSERT_NE(loose, url_safe);
  EXPECT_TRUE(hotkey::token_allows_start(token(loose), kNow));
}

// ---- the flow ------------------------------------------------------------------------------

std::vector<float> speech_like(std::size_t n) {
  std::vector<float> v(n);
  for (std::size_t i = 0; i < n; ++i)
    v[i] = 0.3f * std::sin(static_cast<float>(i) * 0.07f) * (0.6f + 0.4f * std::sin(static_cast<float>(i) * 0.0009f));
  return v;
}

std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

struct Report {
  std::string message;
  std::optional<double> duration;
  bool operator==(const Report&) const = default;
};

void PrintTo(const Report& r, std::ostream* os) {
  *os << '"' << r.message << "\" " << (r.duration ? std::to_string(*r.duration) : "none");
}

using Emitted = std::pair<std::string, fw::Json>;

// One user's world: a temporary home with settings pointing at the loopback
// service, a signed-in token, a 16 kHz mono microphone (n samples are n / 16000
// s), an empty pasteboard with a focused text editor, trusted Accessibility.
// Standard error is captured from construction to finish().
class World {
 public:
  explicit World(std::function<void(config::Settings&)> settings = {}) {
    home_ = fs::temp_directory_path() / fmt::format("qv-hotkey-{}-{}", ::getpid(), counter_++);
    fs::create_directories(home_);
    ::setenv("HOME", home_.c_str(), 1);
    ::unsetenv("XDG_DATA_HOME");
    config::Settings s;
    s.api_url = service.url();
    if (settings) settings(s);
    EXPECT_TRUE(config::save_settings(s));
    EXPECT_TRUE(auth::save_token(jwt(fmt::format(R"({{"exp":{}}})", 4'000'000'000ull))));
    audio_fake::reset();
    audio_fake::DeviceScript d;
    d.sample_rate = 16000;
    d.channels = 1;
    audio_fake::set_device(d);
    board::reset();
    board::set_focused_app({"Dear team, ", std::nullopt});
    keys::reset();
    ax::reset();
    hotkey::IS_RECORDING.store(false);
    hotkey::IS_TRANSCRIBING.store(false);
    grammar_monitor::GRAMMAR_MONITOR_PAUSED.store(false);
    app.record({"recording-started", "recording-stopped", "transcribing-started", "transcription-result",
                "transcription-error"});
    main_thread = app.on_main([] { return std::this_thread::get_id(); });
    testing::internal::CaptureStderr();
  }
  ~World() {
    if (!finished_) (void)testing::internal::GetCapturedStderr();
    auto& state = app.handle().state<audio::AudioState>();
    if (state.is_recording->load()) (void)audio::stop_recording(state);
    audio_fake::reset();
    board::reset();
    keys::reset();
    auth::delete_token();
    std::error_code ec;
    fs::remove_all(home_, ec);
  }

  // What a trigger does (on the main thread): the start step and the stop step.
  bool trigger_start() {
    return app.on_main([h = app.handle()] {
      if (!hotkey::require_auth(h)) return false;
      hotkey::IS_RECORDING.store(true);
      hotkey::start(h);
      return true;
    });
  }
  void trigger_stop() {
    app.on_main([h = app.handle()] {
      hotkey::IS_RECORDING.store(false);
      hotkey::stop_and_transcribe(h);
    });
  }
  void speak(std::size_t samples) { ASSERT_TRUE(audio_fake::deliver({speech_like(samples)})); }

  std::vector<Emitted> events() const {
    std::vector<Emitted> out;
    for (const auto& e : app.events()) out.emplace_back(e.name, e.payload);
    return out;
  }

  // Waits for the reports the flow sent, then for a marker report sent after
  // them, so that a report the flow should not have sent has had its chance.
  std::vector<Report> reports(std::size_t expected) {
    service.wait_for_reports(expected, 5s);
    // Reports go out only while a (non-empty) token is stored.
    if (auto token = auth::get_token(); token && *token && !(*token)->empty()) {
      telemetry::report_error("marker", std::nullopt);
      service.wait_for_reports(expected + 1, 5s);
    }
    std::vector<Report> out;
    for (const auto& r : service.reports()) {
      auto j = nlohmann::json::parse(r.body);
      if (j["error_message"] == "marker") continue;
      Report rep{j["error_message"].get<std::string>(), std::nullopt};
      if (j.contains("audio_duration_seconds")) rep.duration = j["audio_duration_seconds"].get<double>();
      out.push_back(rep);
    }
    return out;
  }

  std::vector<std::string> finish() {
    finished_ = true;
    return lines_of(testing::internal::GetCapturedStderr());
  }

  ProductService service;
  qv::testing::TestApp app{[](fw::Builder& b) { b.manage(audio::AudioState{}); }};
  std::thread::id main_thread;

 private:
  static inline int counter_ = 0;
  fs::path home_;
  bool finished_ = false;
};

struct Flags {
  bool recording, transcribing, paused;
  bool operator==(const Flags&) const = default;
};
Flags flags() {
  return {hotkey::IS_RECORDING.load(), hotkey::IS_TRANSCRIBING.load(), grammar_monitor::GRAMMAR_MONITOR_PAUSED.load()};
}
void PrintTo(const Flags& f, std::ostream* os) {
  *os << "recording " << f.recording << ", transcribing " << f.transcribing << ", paused " << f.paused;
}

const std::string kTranscript = "Hello from the loopback service.";

TEST(TriggerFlow, EveryEndOfADictation) {
  struct End {
    const char* what;
    std::function<void(config::Settings&)> settings;
    std::function<void(World&)> arrange;  // after the world is made
    std::function<void(World&)> act;      // between the start and the stop; default: 1.5 s of speech
    std::vector<Emitted> events;
    std::vector<std::string> stderr_lines;
    std::vector<Report> reports;
    Flags after;
    std::string clipboard = "";  // the pasteboard's text at the end
    std::string document = "Dear team, ";
  };
  const std::string no_device = "No default audio input device found";
  const std::vector<End> ends = {
      {"sign-in check fails", {}, [](World&) { auth::delete_token(); }, {},
       {{"transcription-error", "Not logged in"}}, {}, {}, {false, false, false}},
      {"recording cannot be opened", {}, [](World&) { audio_fake::remove_device(); }, {},
       {{"transcription-error", "Mic error: " + no_device}},
       {"Failed to start recording: " + no_device},
       {{"Mic error: " + no_device, std::nullopt}},
       {false, false, false}},
      {"the web interface records already",
       {},
       [](World& w) { ASSERT_TRUE(audio::start_recording(w.app.handle(), w.app.handle().state<audio::AudioState>())); },
       {},
       {{"transcription-error", "Mic error: Already recording"}},
       {"Failed to start recording: Already recording"},
       {{"Mic error: Already recording", std::nullopt}},
       {false, false, false}},
      {"stop fails: the web interface stopped it",
       {},
       {},
       [](World& w) {
         w.speak(24000);
         ASSERT_TRUE(audio::stop_recording(w.app.handle().state<audio::AudioState>()));
       },
       {{"recording-started", nullptr}, {"transcription-error", "Recording error: Not currently recording"}},
       {"Failed to stop recording: Not currently recording"},
       {{"Recording error: Not currently recording", std::nullopt}},
       {false, false, true}},
      {"stop fails: nothing captured",
       {},
       {},
       [](World&) {},
       {{"recording-started", nullptr}, {"transcription-error", "Recording error: No audio samples captured"}},
       {"Failed to stop recording: No audio samples captured"},
       {{"Recording error: No audio samples captured", std::nullopt}},
       {false, false, true}},
      {"shorter than 1.0 s",
       {},
       {},
       [](World& w) { w.speak(15840); },
       {{"recording-started", nullptr}, {"recording-stopped", nullptr}, {"transcription-error", "Recording too short"}},
       {},
       {{"Recording too short", 0.99}},
       {false, false, false}},
      {"token cannot be read",
       {},
       {},
       [](World& w) {
         w.speak(24000);
         ASSERT_TRUE(auth::save_token("\xFF\xFE not UTF-8"));
       },
       {{"recording-started", nullptr},
        {"recording-stopped", nullptr},
        {"transcribing-started", nullptr},
        {"transcription-error", "Auth error: Token in Keychain is not valid UTF-8"}},
       {},
       {},
       {false, false, true}},
      {"no token stored",
       {},
       {},
       [](World& w) {
         w.speak(24000);
         auth::delete_token();
       },
       {{"recording-started", nullptr},
        {"recording-stopped", nullptr},
        {"transcribing-started", nullptr},
        {"transcription-error", "Not logged in"}},
       {},
       {},
       {false, false, true}},
      {"upload fails",
       {},
       [](World& w) { w.service.answer(Answer{503, "maintenance", "text/plain"}); },
       {},
       {{"recording-started", nullptr},
        {"recording-stopped", nullptr},
        {"transcribing-started", nullptr},
        {"transcription-error", "Transcription request failed with status 503 Service Unavailable: maintenance"}},
       {"Transcription failed: Transcription request failed with status 503 Service Unavailable: maintenance"},
       {{"Transcription request failed with status 503 Service Unavailable: maintenance", 1.5}},
       {false, false, false}},
      {"transcript, mode ai_chat",
       [](config::Settings& s) { s.app_mode = "ai_chat"; },
       [](World&) { board::set_text("kept"); },
       {},
       {{"recording-started", nullptr},
        {"recording-stopped", nullptr},
        {"transcribing-started", nullptr},
        {"transcription-result", kTranscript}},
       {},
       {},
       {false, false, false},
       "kept"},
      {"transcript, mode ai_paste",
       [](config::Settings& s) { s.app_mode = "ai_paste"; },
       [](World&) { board::set_text("kept"); },
       {},
       {{"recording-started", nullptr},
        {"recording-stopped", nullptr},
        {"transcribing-started", nullptr},
        {"transcription-result", kTranscript}},
       {},
       {},
       {false, false, false},
       "kept"},
      {"transcript, clipboard write fails",
       {},
       [](World&) { board::set_failures({.write = true}); },
       {},
       {{"recording-started", nullptr},
        {"recording-stopped", nullptr},
        {"transcribing-started", nullptr},
        {"transcription-error", "Clipboard error: Failed to set clipboard text"}},
       {"Clipboard failed: Failed to set clipboard text"},
       {{"Clipboard error: Failed to set clipboard text", 1.5}},
       {false, false, false}},
      {"transcript, clipboard cannot be opened",
       {},
       [](World&) { board::set_failures({.open = true}); },
       {},
       {{"recording-started", nullptr},
        {"recording-stopped", nullptr},
        {"transcribing-started", nullptr},
        {"transcription-error", "Clipboard error: Failed to access clipboard"}},
       {"Clipboard failed: Failed to access clipboard"},
       {{"Clipboard error: Failed to access clipboard", 1.5}},
       {false, false, false}},
      {"transcript copied, auto_paste false",
       [](config::Settings& s) { s.auto_paste = false; },
       {},
       {},
       {{"recording-started", nullptr},
        {"recording-stopped", nullptr},
        {"transcribing-started", nullptr},
        {"transcription-result", kTranscript}},
       {},
       {},
       {false, false, false},
       kTranscript},
      {"transcript copied, paste fails",
       {},
       [](World&) { keys::set_failures({.source = true}); },
       {},
       {{"recording-started", nullptr},
        {"recording-stopped", nullptr},
        {"transcribing-started", nullptr},
        {"transcription-result", kTranscript},
        {"transcription-error", "Paste failed: Failed to create CGEventSource"}},
       {"Paste failed: Failed to create CGEventSource"},
       {{"Paste failed: Failed to create CGEventSource", std::nullopt}},
       {false, false, false},
       kTranscript},
      {"transcript copied, no key-up event",
       {},
       [](World&) { keys::set_failures({.key_up = true}); },
       {},
       {{"recording-started", nullptr},
        {"recording-stopped", nullptr},
        {"transcribing-started", nullptr},
        {"transcription-result", kTranscript},
        {"transcription-error", "Paste failed: Failed to create key-up CGEvent"}},
       {"Paste failed: Failed to create key-up CGEvent"},
       {{"Paste failed: Failed to create key-up CGEvent", std::nullopt}},
       {false, false, false},
       kTranscript},
      {"transcript, an unknown mode counts as stt",
       [](config::Settings& s) { s.app_mode = "AI_PASTE"; },
       {},
       {},
       {{"recording-started", nullptr},
        {"recording-stopped", nullptr},
        {"transcribing-started", nullptr},
        {"transcription-result", kTranscript}},
       {},
       {},
       {false, false, false},
       kTranscript,
       "Dear team, " + kTranscript},
      {"transcript copied and pasted",
       {},
       {},
       {},
       {{"recording-started", nullptr},
        {"recording-stopped", nullptr},
        {"transcribing-started", nullptr},
        {"transcription-result", kTranscript}},
       {},
       {},
       {false, false, false},
       kTranscript,
       "Dear team, " + kTranscript},
  };

  for (const auto& end : ends) {
    SCOPED_TRACE(end.what);
    World w(end.settings);
    if (end.arrange) end.arrange(w);
    if (w.trigger_start() && hotkey::IS_RECORDING.load()) {
      if (end.act) {
        end.act(w);
      } else {
        w.speak(24000);
      }
      w.trigger_stop();
    }
    ASSERT_TRUE(w.app.wait_for_events(end.events.size()));
    // A successful paste ends with no event of its own: wait for its keys.
    if (end.document != "Dear team, ") {
      ASSERT_TRUE(keys::wait_for_posted(2));
    }
    // Everything the main thread was given has run.
    w.app.on_main([] {});
    EXPECT_EQ(w.events(), end.events);
    EXPECT_EQ(flags(), end.after);
    EXPECT_EQ(w.reports(end.reports.size()), end.reports);
    EXPECT_EQ(board::text().value_or(""), end.clipboard);
    EXPECT_EQ(board::document(), end.document);
    EXPECT_EQ(w.finish(), end.stderr_lines);
  }
}

TEST(TriggerFlow, TheRecordingHasTheMinimumDurationOfOneSecond) {
  for (std::size_t samples : {15999u, 16000u}) {
    SCOPED_TRACE(samples);
    World w;
    ASSERT_TRUE(w.trigger_start());
    w.speak(samples);
    w.trigger_stop();
    if (samples < 16000) {
      ASSERT_TRUE(w.app.wait_for_events(3));
      EXPECT_EQ(w.app.events()[2].payload, "Recording too short");
      EXPECT_TRUE(w.service.uploads().empty());
    } else {
      ASSERT_TRUE(w.app.wait_for_events(4));
      EXPECT_EQ(w.app.events()[3].name, "transcription-result");
      ASSERT_EQ(w.service.uploads().size(), 1u);
      EXPECT_NEAR(w.service.uploads()[0].seconds(), 1.0, 0.03);
    }
  }
}

TEST(TriggerFlow, StartPausesTheGrammarMonitorAndAsksForAccessibilityOnlyWithAutoPaste) {
  for (bool auto_paste : {true, false}) {
    SCOPED_TRACE(auto_paste);
    World w([&](config::Settings& s) { s.auto_paste = auto_paste; });
    ax::set_trusted(false);
    ASSERT_TRUE(w.trigger_start());
    ASSERT_TRUE(w.app.wait_for_events(1));
    EXPECT_EQ(w.app.events()[0].name, "recording-started");
    EXPECT_EQ(flags(), (Flags{true, false, true}));
    const auto checks = ax::checks();
    if (auto_paste) {
      ASSERT_EQ(checks.size(), 1u);
      EXPECT_EQ(checks[0], (platform::accessibility::TrustOptions{{"AXTrustedCheckOptionPrompt", true}}));
      EXPECT_EQ(ax::prompts_shown(), 1u);
    } else {
      EXPECT_TRUE(checks.empty());
    }
    EXPECT_TRUE(w.finish().empty());
  }
}

TEST(TriggerFlow, ThePasteIsCommandVOnTheMainThreadAfterTheResult) {
  World w;
  ASSERT_TRUE(w.trigger_start());
  w.speak(24000);
  w.trigger_stop();
  ASSERT_TRUE(keys::wait_for_posted(2));
  ASSERT_TRUE(w.app.wait_for_events(4));
  const auto posted = keys::posted();
  ASSERT_EQ(posted.size(), 2u);
  for (std::size_t i = 0; i < 2; ++i) {
    EXPECT_EQ(posted[i].key, 9);
    EXPECT_EQ(posted[i].key_down, i == 0);
    EXPECT_EQ(posted[i].flags, 0x100000u);
    EXPECT_EQ(static_cast<uint32_t>(posted[i].tap), 0u);
    EXPECT_EQ(static_cast<int32_t>(posted[i].source_state), 1);
    EXPECT_EQ(posted[i].thread, w.main_thread);
  }
  EXPECT_EQ(board::document(), "Dear team, " + kTranscript);
  // The transcript stays on the clipboard.
  EXPECT_EQ(board::text(), kTranscript);
}

TEST(TriggerFlow, WhileATranscriptionRunsTheFlagIsSet) {
  World w;
  // The service holds the upload until the test has looked.
  std::promise<void> release;
  auto released = release.get_future().share();
  w.service.on_transcribe([released](const qv::testing::TranscribeUpload&) {
    released.wait();
    return Answer{200, ProductService::success_body("late")};
  });
  ASSERT_TRUE(w.trigger_start());
  w.speak(24000);
  w.trigger_stop();
  ASSERT_TRUE(w.app.wait_for_events(3));
  EXPECT_EQ(flags(), (Flags{false, true, true}));
  release.set_value();
  ASSERT_TRUE(w.app.wait_for_events(4));
  EXPECT_EQ(w.app.events()[3].payload, "late");
  EXPECT_EQ(flags(), (Flags{false, false, false}));
}

TEST(TriggerFlow, RequireAuth) {
  struct Case {
    const char* what;
    std::optional<std::string> token;  // nullopt: none stored
    bool passes;
  };
  const Case cases[] = {
      {"no token", std::nullopt, false},
      {"not UTF-8", std::string("\xC3\x28"), false},
      {"expired JWT", jwt(R"({"exp":1000})"), false},
      {"JWT in the future", jwt(R"({"exp":99999999999})"), true},
      {"JWT without exp", jwt(R"({"sub":"me"})"), true},
      {"opaque token", std::string("opaque-session-token"), true},
      {"empty token", std::string(""), true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    World w;
    auth::delete_token();
    if (c.token) {
      ASSERT_TRUE(auth::save_token(*c.token));
    }
    const bool passed = w.app.on_main([h = w.app.handle()] { return hotkey::require_auth(h); });
    EXPECT_EQ(passed, c.passes);
    w.app.on_main([] {});
    if (c.passes) {
      EXPECT_TRUE(w.events().empty());
    } else {
      // No detail, whatever the reason.
      EXPECT_EQ(w.events(), (std::vector<Emitted>{{"transcription-error", "Not logged in"}}));
    }
    EXPECT_TRUE(w.reports(0).empty());
    EXPECT_TRUE(w.finish().empty());
    EXPECT_EQ(flags(), (Flags{false, false, false}));
  }
}

TEST(TriggerFlow, NoTokenReachesStandardErrorOrAReport) {
  const std::string token = jwt(R"({"exp":99999999999,"sub":"s3cr3t-user"})");
  World w;
  ASSERT_TRUE(auth::save_token(token));
  w.service.answer(Answer{401, R"({"success":false,"error":{"code":"UNAUTHORIZED","message":"Token expired"}})"});
  ASSERT_TRUE(w.trigger_start());
  w.speak(24000);
  w.trigger_stop();
  ASSERT_TRUE(w.app.wait_for_events(4));
  ASSERT_EQ(w.reports(1), (std::vector<Report>{{"Transcription failed (UNAUTHORIZED): Token expired", 1.5}}));
  for (const auto& r : w.service.reports()) {
    EXPECT_EQ(r.authorization, "Bearer " + token);  // the header is where it belongs
    EXPECT_EQ(r.body.find(token), std::string::npos);
    EXPECT_EQ(r.body.find("s3cr3t"), std::string::npos);
  }
  const auto lines = w.finish();
  EXPECT_EQ(lines, std::vector<std::string>{"Transcription failed: Transcription failed (UNAUTHORIZED): Token expired"});
  for (const auto& e : w.events()) EXPECT_EQ(e.second.dump().find(token), std::string::npos);
}

TEST(TriggerFlow, AnotherDictationCanFollowEachEnd) {
  World w;
  w.service.answer(Answer{500, "", "text/plain"});
  ASSERT_TRUE(w.trigger_start());
  w.speak(24000);
  w.trigger_stop();
  ASSERT_TRUE(w.app.wait_for_events(4));
  w.service.answer_transcript("second");
  ASSERT_TRUE(w.trigger_start());
  w.speak(24000);
  w.trigger_stop();
  ASSERT_TRUE(w.app.wait_for_events(8));
  EXPECT_EQ(w.app.events()[7].name, "transcription-result");
  EXPECT_EQ(w.app.events()[7].payload, "second");
  ASSERT_TRUE(keys::wait_for_posted(2));
  w.app.on_main([] {});
  EXPECT_EQ(board::document(), "Dear team, second");
}

}  // namespace
