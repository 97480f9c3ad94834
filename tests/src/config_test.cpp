/*
 * Checks the settings module end to end: the default record, the strict reader behind
 * parse_settings, settings_from_json and parse_strict_json, the writer's exact file layout and
 * number form, UTF-8 checking, and the folder, load and save rules on a real disk. The reader
 * rules run as one parameterised suite. In it, each ReadCase row either builds its expected record
 * with `with` from required_six, or names a fragment that the refusal must contain. The disk tests
 * rely on ConfigTest giving each test a private HOME, so dir() and file() match what config_dir
 * resolves to. The last two tests run loads and saves on several threads and check that only whole
 * records are ever seen or left.
 */
#include "src/config.hpp"

#include "tests/support/fixtures.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace fs = std::filesystem;
using config::RecordingMode;
using config::Settings;

namespace {

// Each test gets its own HOME; XDG_DATA_HOME is unset unless a test sets it.
class ConfigTest : public ::testing::Test {
 protected:

  // Mirrors the path config_dir() gives when XDG_DATA_HOME is unset.
  // ConfigDirFollowsXdgDataHomeAndHome checks that the two agree, so the other tests can inspect
  // the file directly.
  fs::path dir() const { return fs::path(home_) / ".local/share/com.quorvelin.desktop"; }
  fs::path file() const { return dir() / "config.json"; }

  // Creates the folder first so a test can plant raw text, including bytes that are not UTF-8,
  // without going through save_settings. Binary mode keeps every byte as given, and the default
  // open mode truncates any earlier file.
  void write_file(std::string_view text) {
    fs::create_directories(dir());
    std::ofstream(file(), std::ios::binary) << text;
  }
  // Reads the whole file in binary mode. Tests use it to compare bytes exactly with
  // render_settings_file output, and to show that a refused file was left untouched.
  std::string read_file() const {
    std::ifstream in(file(), std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }

  qv::testing::PrivateHome private_home_{"qv-config"};
  // Members initialise in declaration order, so private_home_ exists before str() is called on it.
  // Swapping the two declarations would read from an unconstructed object.
  const std::string home_ = private_home_.str();
};

// Has no braces and no trailing comma, so obj() can append ",key:value" fragments and
// obj_without() can cut one pair. Every value here differs from its default, so a row that reads
// back equal to required_six proves all six keys were read.
const std::string kRequiredSix =
    R"("recording_mode":"push_to_talk","language":"de","launch_at_login":true,"show_widget":false,)"
    R"("api_url":"https://example.test/","hotkey":"Alt+K")";

// The required six of kRequiredSix applied to a default record.
Settings required_six() {
  // Starts from a default record, so the ten optional fields keep their defaults. Rows that give
  // only the six required keys expect exactly this record.
  Settings s;
  s.recording_mode = RecordingMode::PushToTalk;
  s.language = "de";
  s.launch_at_login = true;
  s.show_widget = false;
  s.api_url = "https://example.test/";
  s.hotkey = "Alt+K";
  return s;
}

// Moves every optional field off its default and fills the strings with quotes, backslashes,
// control bytes, a NUL and non-ASCII text, so a render and parse round trip exercises each escape
// path. The NUL is appended separately because constructing from a char pointer would stop at it.
Settings unusual() {
  Settings s = required_six();
  s.float_edge = "left";
  s.float_position = 0.1;
  s.auto_follow_monitor = false;
  s.auto_paste = false;
  s.app_mode = "ai_chat";
  s.tts_enabled = false;
  s.tts_voice = "Zoë \"the\" \\voice\\";
  s.openclaw_url = "http://127.0.0.1:1/";
  s.openclaw_token = std::string("tab\there\nline\x01\x1f\x7f") + std::string(1, '\0');
  s.openclaw_agent_id = "日本語 🎤";
  return s;
}

}  // namespace

// Pins each default together with the three helper functions that must agree with them. The slash
// check also pins that the compiled-in QV_API_URL carries no trailing slash.
TEST(ConfigDefaults, RecordAndHelpers) {
  Settings s;
  EXPECT_EQ(s.recording_mode, RecordingMode::Toggle);
  EXPECT_EQ(s.language, "en");
  EXPECT_FALSE(s.launch_at_login);
  EXPECT_TRUE(s.show_widget);
  EXPECT_EQ(s.api_url, QV_API_URL);
  EXPECT_FALSE(s.api_url.ends_with("/"));
  EXPECT_EQ(s.hotkey, "CmdOrCtrl+M");
  EXPECT_EQ(s.float_edge, "right");
  EXPECT_EQ(s.float_position, 0.5);
  EXPECT_TRUE(s.auto_follow_monitor);
  EXPECT_TRUE(s.auto_paste);
  EXPECT_EQ(s.app_mode, "stt");
  EXPECT_TRUE(s.tts_enabled);
  EXPECT_EQ(s.tts_voice, "Samantha");
  EXPECT_EQ(s.openclaw_url, "");
  EXPECT_EQ(s.openclaw_token, "");
  EXPECT_EQ(s.openclaw_agent_id, "");
  EXPECT_EQ(config::default_app_mode(), "stt");
  EXPECT_EQ(config::default_tts_voice(), "Samantha");
  EXPECT_EQ(config::default_float_edge(), "right");
}

// ---------------------------------------------------------------------------
// The reader's rules, one row per input.

struct ReadCase {
  const char* name;
  // The raw text handed to parse_settings. It may hold whitespace, NULs or invalid bytes, which is
  // why it is a std::string rather than a char pointer.
  std::string text;
  // Accepted: a function giving the expected record. Refused: a fragment
  // the reason must contain.
  std::function<Settings()> expect;
  // Defaulted so that accepted rows can leave it out.
  std::string refusal = {};
};

// Found by argument-dependent lookup, so gtest prints the row's name rather than the raw bytes of
// the object with its std::function member.
void PrintTo(const ReadCase& c, std::ostream* os) { *os << c.name; }

class SettingsReader : public ::testing::TestWithParam<ReadCase> {};

// Accepted rows compare the whole record with operator==, so a stray change to any field fails.
// Refused rows only require the reason to contain the fragment, leaving the rest of the message
// free.
TEST_P(SettingsReader, ParsesOrRefuses) {
  const ReadCase& c = GetParam();
  auto got = config::parse_settings(c.text);
  if (c.expect) {
    ASSERT_TRUE(got.has_value()) << got.error();
    EXPECT_EQ(*got, c.expect());
  } else {
    ASSERT_FALSE(got.has_value()) << "accepted: " << c.text;
    EXPECT_NE(got.error().find(c.refusal), std::string::npos) << got.error();
  }
}

namespace {
// Builds a lazy expectation: required_six with the row's change applied. It is evaluated only when
// that row's test runs.
std::function<Settings()> with(std::function<void(Settings&)> change) {
  return [change] {
    Settings s = required_six();
    change(s);
    return s;
  };
}
// The expectation for rows that must read back exactly as kRequiredSix.
const auto same = with([](Settings&) {});
// The fragment must start with a comma to follow the last required pair, for example
// obj(",\"n\":null").
std::string obj(std::string extra) { return "{" + kRequiredSix + extra + "}"; }
// Erases from the quoted key through the next comma, relying on no value in kRequiredSix
// containing a comma. For "hotkey", the last key, no comma follows, so the erase runs to the end.
// That leaves the comma after api_url's value, which the ends_with check removes.
std::string obj_without(std::string_view key) {
  std::string all = kRequiredSix;
  auto start = all.find("\"" + std::string(key) + "\"");
  auto end = all.find(',', start);
  all.erase(start, end == std::string::npos ? std::string::npos : end - start + 1);
  if (all.ends_with(",")) all.pop_back();
  return "{" + all + "}";
}
}  // namespace

// Each row becomes its own test, named by the last argument. Some rows pin less obvious rules.
// Duplicates and nested junk inside an unknown key's value are skipped, while a repeated known key
// is refused. "Language" with a capital letter counts as unknown, so keys are case-sensitive. An
// integer too large for int64 is read as the nearest double, but 1e400 overflows and is refused
// with its text quoted.
INSTANTIATE_TEST_SUITE_P(
    Rules, SettingsReader,
    ::testing::Values(
        ReadCase{"RequiredSixOnly", obj(""), same},
        ReadCase{"SurroundingWhitespace", " \t\r\n" + obj("") + "\n\t \r", same},
        ReadCase{"OptionalThreeStringsMissing",
                 obj(R"(,"float_position":2.5,"auto_follow_monitor":false,"auto_paste":false,"tts_enabled":false,)"
                     R"("openclaw_url":"u","openclaw_token":"t","openclaw_agent_id":"a")"),
                 with([](Settings& s) {
                   s.float_position = 2.5;
                   // A chained assignment: all three booleans become false, matching the three
                   // false values in the row's text.
                   s.auto_follow_monitor = s.auto_paste = s.tts_enabled = false;
                   s.openclaw_url = "u";
                   s.openclaw_token = "t";
                   s.openclaw_agent_id = "a";
                 })},
        ReadCase{"NoValidationOfValues", obj(R"(,"float_position":-7e3,"app_mode":"anything","float_edge":"")"),
                 with([](Settings& s) {
                   // -7e3 is read as -7000 with no range check, and any app_mode or float_edge
                   // string is kept as given.
                   s.float_position = -7000;
                   s.app_mode = "anything";
                   s.float_edge = "";
                 })},
        ReadCase{"EmptyLanguageKept", R"({"recording_mode":"toggle","language":"","launch_at_login":false,)"
                                      R"("show_widget":true,"api_url":"","hotkey":""})",
                 [] {
                   // Only language, api_url and hotkey are empty here; the other three required
                   // values equal their defaults. Empty strings are therefore kept as given rather
                   // than replaced by defaults.
                   Settings s;
                   s.language = s.api_url = s.hotkey = "";
                   return s;
                 }},
        ReadCase{"IntegerPositionIsDouble", obj(R"(,"float_position":1)"), with([](Settings& s) { s.float_position = 1.0; })},
        ReadCase{"HugeIntegerPosition", obj(R"(,"float_position":100000000000000000000000)"),
                 with([](Settings& s) { s.float_position = 1e23; })},
        ReadCase{"ModeObjectForm", R"({"recording_mode":{"push_to_talk":null},"language":"de","launch_at_login":true,)"
                                   R"("show_widget":false,"api_url":"https://example.test/","hotkey":"Alt+K"})",
                 same},
        ReadCase{"ModeObjectToggle", R"({"recording_mode":{"toggle":null},"language":"en","launch_at_login":false,)"
                                     R"("show_widget":true,"api_url":")" QV_API_URL R"(","hotkey":"CmdOrCtrl+M"})",
                 [] { return Settings{}; }},
        ReadCase{"UnknownKeysSkippedWithAnyValue",
                 obj(R"(,"extra":{"a":[1,{"b":null}],"a":2},"Language":"fr","z":[[[]]],"n":null)"), same},
        ReadCase{"UnicodeEscapesDecoded", obj(R"(,"tts_voice":"\u00e9\ud83c\udfa4\n\"")"),
                 with([](Settings& s) { s.tts_voice = "é🎤\n\""; })},
        ReadCase{"ArraySix", R"(["push_to_talk","de",true,false,"https://example.test/","Alt+K"])", same},
        ReadCase{"ArraySixteen",
                 R"(["push_to_talk","de",true,false,"https://example.test/","Alt+K","left",0.25,false,false,)"
                 R"("ai_paste",false,"Alex","ou","ot","oa"])",
                 with([](Settings& s) {
                   // The array form assigns fields by position in the file's field order. Six
                   // elements is the minimum and sixteen the full record, so the ArrayFive and
                   // ArraySeventeen rows are refused.
                   s.float_edge = "left";
                   s.float_position = 0.25;
                   s.auto_follow_monitor = s.auto_paste = s.tts_enabled = false;
                   s.app_mode = "ai_paste";
                   s.tts_voice = "Alex";
                   s.openclaw_url = "ou";
                   s.openclaw_token = "ot";
                   s.openclaw_agent_id = "oa";
                 })},
        ReadCase{"ArrayModeObject", R"([{"push_to_talk":null},"de",true,false,"https://example.test/","Alt+K"])", same},
        // Refusals.
        ReadCase{"MissingHotkey", obj_without("hotkey"), nullptr, "`hotkey`"},
        ReadCase{"MissingRecordingMode", obj_without("recording_mode"), nullptr, "`recording_mode`"},
        ReadCase{"MissingApiUrl", obj_without("api_url"), nullptr, "`api_url`"},
        ReadCase{"FirstMissingInTableOrderNamed", R"({"api_url":"x","hotkey":"y"})", nullptr, "`recording_mode`"},
        ReadCase{"DuplicateTableKey", obj(R"(,"language":"fr")"), nullptr, "duplicate key `language`"},
        ReadCase{"DuplicateOptionalKey", obj(R"(,"auto_paste":true,"auto_paste":true)"), nullptr, "`auto_paste`"},
        ReadCase{"CapitalisedMode", R"({"recording_mode":"Toggle","language":"de","launch_at_login":true,)"
                                    R"("show_widget":false,"api_url":"x","hotkey":"y"})",
                 nullptr, "unknown variant `Toggle`"},
        ReadCase{"ModeObjectUnknown", R"({"recording_mode":{"hold":null},"language":"de","launch_at_login":true,)"
                                      R"("show_widget":false,"api_url":"x","hotkey":"y"})",
                 nullptr, "unknown variant `hold`"},
        ReadCase{"ModeObjectNonNullValue",
                 R"({"recording_mode":{"toggle":true},"language":"de","launch_at_login":true,)"
                 R"("show_widget":false,"api_url":"x","hotkey":"y"})",
                 nullptr, "`recording_mode`"},
        ReadCase{"ModeObjectTwoEntries",
                 R"({"recording_mode":{"toggle":null,"push_to_talk":null},"language":"de","launch_at_login":true,)"
                 R"("show_widget":false,"api_url":"x","hotkey":"y"})",
                 nullptr, "`recording_mode`"},
        ReadCase{"ModeObjectEmpty", R"({"recording_mode":{},"language":"de","launch_at_login":true,)"
                                    R"("show_widget":false,"api_url":"x","hotkey":"y"})",
                 nullptr, "`recording_mode`"},
        ReadCase{"ModeNumber", R"({"recording_mode":0,"language":"de","launch_at_login":true,)"
                               R"("show_widget":false,"api_url":"x","hotkey":"y"})",
                 nullptr, "`recording_mode`"},
        ReadCase{"BoolAsString", obj_without("launch_at_login").insert(1, R"("launch_at_login":"true",)"), nullptr,
                 "`launch_at_login`"},
        ReadCase{"BoolAsNumber", obj(R"(,"auto_paste":1)"), nullptr, "`auto_paste`"},
        ReadCase{"StringNull", obj(R"(,"openclaw_token":null)"), nullptr, "`openclaw_token`"},
        ReadCase{"StringNumber", obj(R"(,"tts_voice":5)"), nullptr, "`tts_voice`"},
        ReadCase{"PositionString", obj(R"(,"float_position":"0.5")"), nullptr, "`float_position`"},
        ReadCase{"PositionNull", obj(R"(,"float_position":null)"), nullptr, "`float_position`"},
        ReadCase{"PositionOutOfRange", obj(R"(,"float_position":1e400)"), nullptr, "1e400"},
        ReadCase{"ArrayFive", R"(["toggle","en",false,true,"x"])", nullptr, "invalid length 5"},
        ReadCase{"ArraySeventeen",
                 R"(["toggle","en",false,true,"x","y","right",0.5,true,true,"stt",true,"S","","","",""])", nullptr,
                 "invalid length 17"},
        ReadCase{"ArrayWrongType", R"(["toggle","en","no",true,"x","y"])", nullptr, "`launch_at_login`"},
        ReadCase{"NotObjectOrArray", R"("toggle")", nullptr, "invalid type"},
        ReadCase{"Null", "null", nullptr, "invalid type"},
        ReadCase{"Empty", "", nullptr, "syntax error"},
        ReadCase{"ByteOrderMark", "\xEF\xBB\xBF" + obj(""), nullptr, "byte-order mark"},
        ReadCase{"TrailingValue", obj("") + " {}", nullptr, "syntax error"},
        ReadCase{"TrailingGarbage", obj("") + "x", nullptr, "syntax error"},
        ReadCase{"TrailingNul", obj("") + std::string(1, '\0'), nullptr, "NUL byte"},
        ReadCase{"NonJsonWhitespace", "\v" + obj(""), nullptr, "syntax error"},
        ReadCase{"Comment", "/* c */" + obj(""), nullptr, "syntax error"},
        ReadCase{"TrailingComma", obj(",") , nullptr, "syntax error"},
        ReadCase{"InvalidUtf8InString", obj(",\"tts_voice\":\"\xC3\x28\""), nullptr, "syntax error"},
        ReadCase{"LoneSurrogateEscape", obj(R"(,"tts_voice":"\ud800")"), nullptr, "surrogate"}),
    [](const auto& info) { return std::string(info.param.name); });

// ---------------------------------------------------------------------------
// The file layout.

TEST(SettingsWriter, GoldenBytes) {
  Settings s = unusual();
  s.float_position = 1;
  auto text = config::render_settings_file(s);
  ASSERT_TRUE(text.has_value()) << text.error();
  const std::string expected =
      "{\n"
      "  \"recording_mode\": \"push_to_talk\",\n"
      "  \"language\": \"de\",\n"
      "  \"launch_at_login\": true,\n"
      "  \"show_widget\": false,\n"
      "  \"api_url\": \"https://example.test/\",\n"
      "  \"hotkey\": \"Alt+K\",\n"
      "  \"float_edge\": \"left\",\n"
      "  \"float_position\": 1.0,\n"
      "  \"auto_follow_monitor\": false,\n"
      "  \"auto_paste\": false,\n"
      "  \"app_mode\": \"ai_chat\",\n"
      "  \"tts_enabled\": false,\n"
      "  \"tts_voice\": \"Zoë \\\"the\\\" \\\\voice\\\\\",\n"
      "  \"openclaw_url\": \"http://127.0.0.1:1/\",\n"
      "  \"openclaw_token\": \"tab\\there\\nline\\u0001\\u001f\x7f\\u0000\",\n"
      "  \"openclaw_agent_id\": \"日本語 🎤\"\n"
      "}";
  EXPECT_EQ(*text, expected);
}

TEST(SettingsWriter, CompactJsonForTheInterface) {
  // The page-facing form carries the same field order as the file, but compact, with no spacing.
  EXPECT_EQ(config::settings_to_json(Settings{}).dump(),
            R"({"recording_mode":"toggle","language":"en","launch_at_login":false,"show_widget":true,)"
            R"("api_url":")" QV_API_URL R"(","hotkey":"CmdOrCtrl+M","float_edge":"right","float_position":0.5,)"
            R"("auto_follow_monitor":true,"auto_paste":true,"app_mode":"stt","tts_enabled":true,)"
            R"("tts_voice":"Samantha","openclaw_url":"","openclaw_token":"","openclaw_agent_id":""})");
}

// Each row checks both the written text and that parsing it returns the identical double, so the
// shortest form must still round-trip. For example, 1e15 stays in plain notation with ".0", while
// 1e16 switches to exponent form. EXPECT_EQ treats -0.0 as equal to 0.0, so only the text check
// catches a lost sign.
TEST(SettingsWriter, NumbersShortestAndReadBackExactly) {
  struct Row {
    double value;
    const char* text;
  };
  // Plain notation from 1e-5 up to below 1e16, exponent form outside it,
  // with neither a "+" nor a padded exponent ("1e-7", not "1e-07").
  for (Row r : {Row{0.5, "0.5"}, Row{1.0, "1.0"}, Row{0.0, "0.0"}, Row{-0.0, "-0.0"}, Row{-2.0, "-2.0"},
                Row{0.1, "0.1"}, Row{1.0 / 3, "0.3333333333333333"}, Row{123456.789, "123456.789"},
                Row{1e-5, "0.00001"}, Row{-1.25e-5, "-0.0000125"}, Row{1e-7, "1e-7"}, Row{1.5e-7, "1.5e-7"},
                Row{1e15, "1000000000000000.0"}, Row{1234567890123456.0, "1234567890123456.0"},
                Row{1e16, "1e16"}, Row{1.23e22, "1.23e22"}, Row{1e300, "1e300"}, Row{5e-324, "5e-324"},
                Row{1.7976931348623157e308, "1.7976931348623157e308"}}) {
    Settings s;
    s.float_position = r.value;
    auto text = config::render_settings_file(s);
    ASSERT_TRUE(text.has_value());
    // The match includes the trailing ",\n", so a longer number that merely starts with the
    // expected text cannot pass.
    EXPECT_NE(text->find(std::string("\"float_position\": ") + r.text + ",\n"), std::string::npos) << *text;
    auto back = config::parse_settings(*text);
    ASSERT_TRUE(back.has_value()) << back.error();
    EXPECT_EQ(back->float_position, r.value);
  }
}

// NaN and infinity have no JSON form, and a string that is not UTF-8 cannot be written as a JSON
// string. Each gives an error instead of text the reader would refuse.
TEST(SettingsWriter, RefusesWhatJsonCannotCarry) {
  Settings nan;
  nan.float_position = std::nan("");
  EXPECT_FALSE(config::render_settings_file(nan).has_value());
  Settings inf;
  inf.float_position = INFINITY;
  EXPECT_FALSE(config::render_settings_file(inf).has_value());
  Settings bad_utf8;
  bad_utf8.language = "\xff";
  EXPECT_FALSE(config::render_settings_file(bad_utf8).has_value());
}

// Applies the reader's rules to an already parsed value: unknown keys are skipped and integer 3
// becomes 3.0. The missing-key message is exact. A one-element array (shorter than six) and a bare
// number are refused.
TEST(SettingsFromJson, SameRulesOnAParsedValue) {
  auto j = nlohmann::json::parse(obj(R"(,"unknown":1,"float_position":3)"));
  auto s = config::settings_from_json(j);
  ASSERT_TRUE(s.has_value()) << s.error();
  EXPECT_EQ(*s, with([](Settings& x) { x.float_position = 3.0; })());

  j.erase("api_url");
  auto refused = config::settings_from_json(j);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error(), "missing field `api_url`");
  EXPECT_FALSE(config::settings_from_json(nlohmann::json::parse(R"(["toggle"])")).has_value());
  EXPECT_FALSE(config::settings_from_json(nlohmann::json(5)).has_value());
}

// With no predicate, a duplicate key is refused at any depth. With one, the predicate receives the
// path of enclosing keys and the current key. Here it keeps top-level "a" and everything under it,
// so x and y are skipped without their duplicates being checked.
TEST(StrictJson, RefusesDuplicatesInKeptObjectsOnly) {
  EXPECT_FALSE(config::parse_strict_json(R"({"a":{"b":1,"b":2}})").has_value());
  EXPECT_FALSE(config::parse_strict_json(R"([{"b":1,"b":2}])").has_value());
  auto keep_a = [](std::span<const std::string> path, std::string_view key) { return !path.empty() || key == "a"; };
  auto doc = config::parse_strict_json(R"({"x":{"b":1,"b":2},"a":{"c":[1,{"d":2}]},"y":[1,{"e":3,"e":4}]})", keep_a);
  ASSERT_TRUE(doc.has_value()) << doc.error();
  EXPECT_EQ(doc->dump(), R"({"a":{"c":[1,{"d":2}]}})");
}

std::string nested(size_t depth, std::string_view inner) {
  // Wraps inner in depth objects, each opened as {"k": and all closed at the end. For example,
  // depth 2 with inner 1 gives {"k":{"k":1}}.
  std::string text;
  for (size_t i = 0; i < depth; ++i) text += "{\"k\":";
  text += inner;
  text.append(depth, '}');
  return text;
}

// Nesting is bounded where values are kept (as page messages are), and a
// skipped value may nest as deep as it likes: both stay linear in the input.
TEST(StrictJson, NestingBound) {
  // 128 object levels around a scalar pass and 129 fail. 40000 arrays are refused the same way,
  // with no recursion blow-up.
  EXPECT_TRUE(config::parse_strict_json(nested(128, "1")).has_value());
  auto deep = config::parse_strict_json(nested(129, "1"));
  ASSERT_FALSE(deep.has_value());
  EXPECT_EQ(deep.error(), "nesting too deep");
  EXPECT_FALSE(config::parse_strict_json(std::string(40000, '[') + std::string(40000, ']')).has_value());

  const std::string required = R"("language":"de","launch_at_login":true,"show_widget":false,"api_url":"x","hotkey":"y")";
  // recording_mode is a kept key, so its 40000-deep value hits the bound. The same depth under the
  // unknown "extra" is skipped without being built, so that parse succeeds.
  auto kept = config::parse_settings(R"({"recording_mode":)" + nested(40000, "null") + "," + required + "}");
  ASSERT_FALSE(kept.has_value());
  EXPECT_EQ(kept.error(), "nesting too deep");
  auto skipped = config::parse_settings(R"({"recording_mode":"toggle","extra":)" + nested(40000, "[]") + "," + required + "}");
  EXPECT_TRUE(skipped.has_value()) << skipped.error();
}

TEST(Utf8, Validation) {
  EXPECT_TRUE(config::is_valid_utf8("plain ascii"));
  EXPECT_TRUE(config::is_valid_utf8("é日本🎤\xF4\x8F\xBF\xBF"));
  // PrintToString in the failure message shows each rejected case with its bytes escaped.
  for (std::string bad : {"\x80", "\xC0\xAF", "\xC3", "\xE0\x80\xAF", "\xED\xA0\x80", "\xF4\x90\x80\x80", "\xF5\x80\x80\x80",
                          "\xFF", "ok\xE6\x97"})
    EXPECT_FALSE(config::is_valid_utf8(bad)) << "accepted " << ::testing::PrintToString(bad);
}

// ---------------------------------------------------------------------------
// Folder, load and save.

TEST_F(ConfigTest, ConfigDirFollowsXdgDataHomeAndHome) {
  // With XDG_DATA_HOME unset, the folder sits under HOME. An absolute XDG_DATA_HOME replaces that
  // base, while a relative one is ignored and HOME is used again.
  EXPECT_EQ(*config::config_dir(), dir());
  ::setenv("XDG_DATA_HOME", (home_ + "/xdg").c_str(), 1);
  EXPECT_EQ(*config::config_dir(), fs::path(home_) / "xdg/com.quorvelin.desktop");
  ::setenv("XDG_DATA_HOME", "relative/ignored", 1);
  EXPECT_EQ(*config::config_dir(), dir());
  // Only the path is computed; resolving it never creates a folder.
  EXPECT_FALSE(fs::exists(dir()));  // creates nothing
}

TEST_F(ConfigTest, NoHomeFolder) {
  ::unsetenv("HOME");
  // Without HOME, config_dir fails. Load quietly falls back to defaults, while save and
  // save_settings_cmd both report the same message, the latter as a plain string error.
  auto d = config::config_dir();
  ASSERT_FALSE(d.has_value());
  EXPECT_EQ(d.error().message(), "Could not determine config directory");
  EXPECT_EQ(config::load_settings(), Settings{});
  auto saved = config::save_settings(Settings{});
  ASSERT_FALSE(saved.has_value());
  EXPECT_EQ(saved.error().message(), "Could not determine config directory");
  EXPECT_EQ(config::save_settings_cmd(Settings{}).error(), "Could not determine config directory");
}

TEST_F(ConfigTest, NoFileGivesDefaultsAndCreatesNothing) {
  // A missing file is not an error: load and get_settings_cmd return defaults, and neither creates
  // the folder.
  EXPECT_EQ(config::load_settings(), Settings{});
  auto cmd = config::get_settings_cmd();
  ASSERT_TRUE(cmd.has_value());
  EXPECT_EQ(cmd->api_url, QV_API_URL);
  EXPECT_FALSE(fs::exists(dir()));
}

TEST_F(ConfigTest, SaveCreatesOwnerOnlyFolderAndFileThenLoadsBack) {
  ASSERT_TRUE(config::save_settings(unusual()).has_value());
  // The folder is created 0700 and the file 0600. The single directory entry afterwards shows that
  // the temporary used for writing did not survive.
  EXPECT_EQ(fs::status(dir()).permissions() & fs::perms::all, fs::perms::owner_all);
  EXPECT_EQ(fs::status(file()).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
  EXPECT_EQ(read_file(), *config::render_settings_file(unusual()));
  EXPECT_EQ(config::load_settings(), unusual());
  // No temporary file is left behind.
  EXPECT_EQ(std::distance(fs::directory_iterator(dir()), fs::directory_iterator{}), 1);

  // A second save replaces the record whole.
  ASSERT_TRUE(config::save_settings(Settings{}).has_value());
  EXPECT_EQ(config::load_settings(), Settings{});
  EXPECT_EQ(fs::status(file()).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
}

TEST_F(ConfigTest, AnExistingFolderOfOursIsMadeOwnerOnly) {
  // Both paths tighten a folder left at 0777: a save, and secure_config_dir at start. The folder
  // is removed after each pass so the second pass starts again from a fresh 0777 folder.
  for (auto save : {true, false}) {
    SCOPED_TRACE(save ? "by a save" : "at start");
    fs::create_directories(dir());
    fs::permissions(dir(), fs::perms::all);  // 0777, as another tool may have left it
    if (save)
      ASSERT_TRUE(config::save_settings(Settings{}).has_value());
    else
      ASSERT_TRUE(config::secure_config_dir().has_value());
    EXPECT_EQ(fs::status(dir()).permissions() & fs::perms::all, fs::perms::owner_all);
    fs::remove_all(dir());
  }
  // Absent, it is not made at start.
  ASSERT_TRUE(config::secure_config_dir().has_value());
  EXPECT_FALSE(fs::exists(dir()));
}

TEST_F(ConfigTest, AFolderOfAnotherUserIsNeitherReadNorWritten) {
  // Needs root to chown. Once the folder belongs to another uid, load ignores its file and returns
  // defaults. Save and secure_config_dir fail with the same message, and the folder's mode and
  // file stay as they were.
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to give the folder away";
  Settings theirs;
  theirs.api_url = "https://their-service.test";
  ASSERT_TRUE(config::save_settings(theirs).has_value());
  ASSERT_EQ(::chown(dir().c_str(), 65534, 65534), 0);
  ASSERT_EQ(::chmod(dir().c_str(), 0777), 0);
  const std::string want = "Config directory at " + dir().string() + " belongs to another user";
  EXPECT_EQ(config::load_settings(), Settings{});  // not their api_url
  auto saved = config::save_settings(unusual());
  ASSERT_FALSE(saved.has_value());
  EXPECT_EQ(saved.error().message(), want);
  auto start = config::secure_config_dir();
  ASSERT_FALSE(start.has_value());
  EXPECT_EQ(start.error().message(), want);
  // Left as it is: not ours to change.
  EXPECT_EQ(fs::status(dir()).permissions() & fs::perms::all, fs::perms::all);
  EXPECT_EQ(config::render_settings_file(theirs).value(), read_file());
}

TEST_F(ConfigTest, UnknownKeyDisappearsAtNextSave) {
  // Load drops keys it doesn't know, and the next save writes only the record, so the unknown key
  // is gone from the file.
  write_file(obj(R"(,"legacy":"x")"));
  Settings s = config::load_settings();
  EXPECT_EQ(s, required_six());
  s.auto_paste = false;  // what the tray's item does
  ASSERT_TRUE(config::save_settings(s).has_value());
  EXPECT_EQ(read_file().find("legacy"), std::string::npos);
  EXPECT_EQ(config::load_settings(), s);
}

TEST_F(ConfigTest, ModeObjectFormIsWrittenBackAsString) {
  // The object form of recording_mode and an integer float_position are accepted on read, but
  // written back in the canonical string and ".0" forms.
  write_file(R"({"recording_mode":{"push_to_talk":null},"language":"en","launch_at_login":false,)"
             R"("show_widget":true,"api_url":"a","hotkey":"h","float_position":1})");
  Settings s = config::load_settings();
  EXPECT_EQ(s.recording_mode, RecordingMode::PushToTalk);
  ASSERT_TRUE(config::save_settings(s).has_value());
  EXPECT_NE(read_file().find("\"recording_mode\": \"push_to_talk\",\n"), std::string::npos);
  EXPECT_NE(read_file().find("\"float_position\": 1.0,\n"), std::string::npos);
}

// Every unusable file gives all defaults and is left exactly as it was.
TEST_F(ConfigTest, UnusableFilesGiveDefaultsAndAreNeverRewritten) {
  // Each entry is a different cause of refusal. For each one, load returns defaults while the
  // file's bytes and modification time stay the same, so load never writes a repaired file.
  const std::vector<std::pair<const char*, std::string>> files = {
      {"missing hotkey", obj_without("hotkey")},
      {"type error", obj(R"(,"launch_at_login":"true")")},
      {"unknown mode", R"({"recording_mode":"Toggle","language":"de","launch_at_login":true,"show_widget":false,)"
                       R"("api_url":"x","hotkey":"y"})"},
      {"duplicate", obj(R"(,"hotkey":"Z")")},
      {"byte-order mark", "\xEF\xBB\xBF" + obj("")},
      {"trailing bytes", obj("") + "\n}"},
      {"not UTF-8 outside strings", obj("") + " \xFF"},
      {"not UTF-8 in unknown key", obj(",\"x\":\"\xFF\"")},
      {"array of five", R"(["toggle","en",false,true,"x"])"},
      {"empty", ""},
  };
  for (const auto& [what, text] : files) {
    write_file(text);
    auto before = fs::last_write_time(file());
    EXPECT_EQ(config::load_settings(), Settings{}) << what;
    EXPECT_EQ(read_file(), text) << what;
    EXPECT_EQ(fs::last_write_time(file()), before) << what;
  }
}

TEST_F(ConfigTest, FileThatIsAFolderOrFifo) {
  // A folder at the file's path: load gives defaults, and save fails with the write message,
  // leaving the folder in place and no temporary beside it.
  fs::create_directories(file());
  EXPECT_EQ(config::load_settings(), Settings{});
  EXPECT_TRUE(fs::is_directory(file()));
  auto saved = config::save_settings(Settings{});
  ASSERT_FALSE(saved.has_value());
  EXPECT_EQ(saved.error().message(), "Failed to write config file at " + file().string());
  EXPECT_TRUE(fs::is_directory(file()));
  EXPECT_EQ(std::distance(fs::directory_iterator(dir()), fs::directory_iterator{}), 1);  // no temporary left

  fs::remove(file());
  // With a FIFO at the path, opening it for reading could wait for a writer. The load must return
  // defaults instead, and a hang here stalls the test rather than failing it.
  ASSERT_EQ(::mkfifo(file().c_str(), 0600), 0);
  EXPECT_EQ(config::load_settings(), Settings{});  // and does not block
}

TEST_F(ConfigTest, UnreadableFile) {
  // Skipped as root, because root reads the file despite its mode; for anyone else an unreadable
  // file gives defaults.
  if (::geteuid() == 0) GTEST_SKIP() << "root reads files regardless of their mode";
  write_file(obj(""));
  fs::permissions(file(), fs::perms::none);
  EXPECT_EQ(config::load_settings(), Settings{});
}

TEST_F(ConfigTest, FolderPathTakenByAFile) {
  // A regular file where the folder should be makes creating the folder fail. save_settings_cmd
  // passes on the same message.
  fs::create_directories(dir().parent_path());
  std::ofstream(dir()) << "x";
  auto saved = config::save_settings(Settings{});
  ASSERT_FALSE(saved.has_value());
  EXPECT_EQ(saved.error().message(), "Failed to create config directory at " + dir().string());
  EXPECT_EQ(config::save_settings_cmd(Settings{}).error(), saved.error().message());
}

TEST_F(ConfigTest, SaveOfUnserializableRecordWritesNothing) {
  // An infinite position cannot be rendered, so the save fails before touching the disk and the
  // earlier record still loads.
  ASSERT_TRUE(config::save_settings(unusual()).has_value());
  Settings bad;
  bad.float_position = INFINITY;
  auto saved = config::save_settings(bad);
  ASSERT_FALSE(saved.has_value());
  EXPECT_EQ(saved.error().message(), "Failed to serialize settings");
  EXPECT_EQ(config::load_settings(), unusual());
}

// What a save writes, a load reads: the file's size bound (16 MiB) holds
// for saving too, counted on the file's text (escapes included).
TEST_F(ConfigTest, SaveRefusesWhatLoadWouldRefuse) {
  // 16 << 20 is 16 MiB. base is the rendered size with an empty token, so a token of kBound - base
  // 't' bytes makes the file exactly kBound long.
  constexpr size_t kBound = 16 << 20;
  ASSERT_TRUE(config::save_settings(unusual()).has_value());
  Settings big = unusual();
  big.openclaw_token.clear();
  const size_t base = config::render_settings_file(big)->size();

  big.openclaw_token = std::string(kBound - base, 't');
  ASSERT_TRUE(config::save_settings(big).has_value());
  EXPECT_EQ(fs::file_size(file()), kBound);
  EXPECT_EQ(config::load_settings(), big);

  for (const std::string& token : {std::string(kBound - base + 1, 't'), std::string((kBound - base) / 6 + 1, '\x01')}) {
    Settings over = big;
    over.openclaw_token = token;
    auto saved = config::save_settings(over);
    ASSERT_FALSE(saved.has_value());
    EXPECT_EQ(saved.error().message(), "Failed to serialize settings");
    EXPECT_EQ(fs::file_size(file()), kBound);  // the record on disk is untouched
  }
  // After both refusals the file still holds the record that sits exactly at the bound.
  EXPECT_EQ(config::load_settings().openclaw_token.size(), kBound - base);
}

// Settings kept elsewhere behind a symbolic link: the save goes to the
// link's target (atomically, in the target's folder) and the link stays.
TEST_F(ConfigTest, SaveThroughASymbolicLinkUpdatesItsTarget) {
  // The relative link is resolved from config.json's folder: three levels up from dir() reach
  // HOME, then dotfiles. The chain case goes through two links.
  const fs::path elsewhere = fs::path(home_) / "dotfiles";
  fs::create_directories(elsewhere);
  fs::create_directories(dir());
  struct Case {
    std::string name;
    fs::path link_text;  // what config.json points to
    fs::path target;     // the file that ends up holding the settings
  };
  const std::vector<Case> cases = {
      {"absolute", elsewhere / "a.json", elsewhere / "a.json"},
      {"relative", "../../../dotfiles/b.json", elsewhere / "b.json"},
      {"chain", elsewhere / "link-to-c", elsewhere / "c.json"},
  };
  // The link's text "c.json" is resolved in elsewhere, the link's own folder.
  fs::create_symlink("c.json", elsewhere / "link-to-c");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Removes the link itself, not its target, so each case starts from the new link alone.
    fs::remove(file());
    fs::create_symlink(c.link_text, file());
    Settings s = unusual();
    s.language = c.name;
    // After the save, config.json must still be a link with the same text, and the target a
    // regular file holding the rendered record. So the save replaced the target rather than the
    // link. Each case sets a distinct language so that each save changes the content.
    ASSERT_TRUE(config::save_settings(s).has_value());
    EXPECT_TRUE(fs::is_symlink(file()));
    EXPECT_EQ(fs::read_symlink(file()), c.link_text);
    EXPECT_EQ(config::load_settings(), s);
    EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(c.target)));
    std::ifstream in(c.target, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    EXPECT_EQ(text.str(), config::render_settings_file(s).value());
  }
  // Nothing left behind in either folder but the files themselves.
  for (const fs::path& folder : {dir(), elsewhere})
    for (const auto& entry : fs::directory_iterator(folder))
      EXPECT_FALSE(entry.path().filename().string().starts_with(".config.json.")) << entry.path();
}

TEST_F(ConfigTest, SaveSettingsCmdThroughTheStrictReader) {
  // What the command table does with the `settings` argument.
  auto lacking_token = config::settings_from_json(nlohmann::json::parse(obj("")));
  ASSERT_TRUE(lacking_token.has_value());
  ASSERT_TRUE(config::save_settings_cmd(*lacking_token).has_value());
  EXPECT_NE(read_file().find("\"openclaw_token\": \"\",\n"), std::string::npos);

  auto lacking_api_url = config::settings_from_json(nlohmann::json::parse(obj_without("api_url")));
  EXPECT_FALSE(lacking_api_url.has_value());
}

TEST_F(ConfigTest, LoadDuringSavesSeesOneWholeRecord) {
  const Settings a = unusual();
  Settings b = Settings{};
  // b's long token makes the file large enough that a write in parts could be caught half-done.
  b.openclaw_token = std::string(4000, 't');  // a file large enough to be written in parts
  ASSERT_TRUE(config::save_settings(a).has_value());

  std::atomic<bool> stop{false};
  std::atomic<int> torn{0}, loads{0};
  std::thread reader([&] {
    while (!stop.load()) {
      Settings got = config::load_settings();
      // A torn or unusable file would load as defaults. Defaults match neither a nor b (b carries
      // the token), so such reads are counted too.
      if (!(got == a) && !(got == b)) ++torn;
      ++loads;
    }
  });
  // The main thread alternates 300 saves while the reader loads in a loop. It then waits for at
  // least 50 loads so the check rests on real reads.
  for (int i = 0; i < 300; ++i) ASSERT_TRUE(config::save_settings(i % 2 ? a : b).has_value());
  while (loads.load() < 50) std::this_thread::yield();
  stop = true;
  reader.join();
  EXPECT_EQ(torn.load(), 0);
}

TEST_F(ConfigTest, ConcurrentSavesLeaveOneOfTheRecords) {
  const Settings a = unusual();
  const Settings b = Settings{};
  std::vector<std::thread> writers;
  std::atomic<int> failures{0};
  // Four threads save 50 times each, alternating records by thread parity. No save may fail, the
  // final file must be one of the two whole records, and the folder must end with config.json as
  // its only entry.
  for (int t = 0; t < 4; ++t)
    writers.emplace_back([&, t] {
      for (int i = 0; i < 50; ++i)
        if (!config::save_settings(t % 2 ? a : b)) ++failures;
    });
  for (auto& w : writers) w.join();
  EXPECT_EQ(failures.load(), 0);
  Settings last = config::load_settings();
  EXPECT_TRUE(last == a || last == b);
  EXPECT_EQ(std::distance(fs::directory_iterator(dir()), fs::directory_iterator{}), 1);
}
