// Sign-in links: the token's extraction, the handler's treatment of every
// kind of hand-over, and the token never showing up anywhere else.

#include "platform/fake/keychain_fake.hpp"
#include "src/auth.hpp"
#include "src/deep_links.hpp"
#include "src/windows.hpp"
#include "tests/support/shell_app.hpp"

#include <gtest/gtest.h>

using qv::testing::ShellApp;

// Each pair is a URL and the token it should yield; nullopt means none is found. Read together,
// the cases show that the first `token=` wins, that the value runs to the next '&' or a second
// '?', that '#' and percent escapes stay in the value, and that the key is case-sensitive.
TEST(ExtractToken, FollowsTheQueryRules) {
  const std::string p = "quorvelin://auth";
  const std::pair<std::string, std::optional<std::string>> cases[] = {
      {p + "?token=T1", "T1"},
      {p + "?x=1&token=T2", "T2"},
      {p + "?token=T3=more=x", "T3=more=x"},
      {p + "?flag&token=T4", std::nullopt},  // a pair without '=' ends the search
      {p + "?token", std::nullopt},
      {p + "?token=T5?next=1", "T5"},  // the query ends at the second '?'
      {p + "?token=a%20b+c", "a%20b+c"},  // no decoding
      {p + "?token=T6#frag", "T6#frag"},
      {p + "?Token=T7", std::nullopt},
      {p + "?token=", ""},
      {p + "?a=1&b=2", std::nullopt},
      {p, std::nullopt},
      {p + "?", std::nullopt},
      {p + "?token=T8&token=T9", "T8"},
  };
  // The failing URL is streamed into the message, so a broken case names itself.
  for (const auto& [url, token] : cases) EXPECT_EQ(lib::extract_token_from_url(url), token) << url;
}

namespace {

// One row of the handler table: the payload handed over, and what should come out of it.
struct LinkCase {
  const char* name;
  // Usually an array of URL strings; some rows pass a bare string, numbers or an empty array
  // instead.
  fw::Json payload;
  std::vector<std::string> announced;  // the tokens of "auth-token-received", in order
  std::optional<std::string> stored;   // the token in the store afterwards
};

// Lets gtest print only the row's name instead of dumping the payload, which could contain a
// token.
void PrintTo(const LinkCase& c, std::ostream* os) { *os << c.name; }

class DeepLink : public testing::TestWithParam<LinkCase> {};

}  // namespace

TEST_P(DeepLink, SavesAndAnnouncesOnlySignInTokens) {
  const auto& c = GetParam();
  // Signed out, so the store starts with no token and no auth marker.
  ShellApp shell(ShellApp::Options{.signed_in = false});
  // The error event is recorded too, so a failure surfaces in the loop below instead of going
  // unnoticed.
  shell.app().record({"auth-token-received", "transcription-error"});
  testing::internal::CaptureStderr();
  // The emit must be accepted; the outcome is then judged only by events, store and stderr.
  ASSERT_TRUE(shell.on_main_emit_deep_link(c.payload));
  std::string err = testing::internal::GetCapturedStderr();
  std::vector<std::string> announced;
  for (const auto& e : shell.app().events()) {
    // Every row expects no "transcription-error", so any error event stops the test here.
    ASSERT_EQ(e.name, "auth-token-received");
    announced.push_back(e.payload.get<std::string>());
  }
  EXPECT_EQ(announced, c.announced);
  auto stored = auth::get_token();
  // The outer value must be present, meaning the store was read; the inner optional is the token
  // or its absence.
  ASSERT_TRUE(stored);
  EXPECT_EQ(*stored, c.stored);
  // The marker exists exactly when a token was stored, even an empty one.
  EXPECT_EQ(auth::has_auth_marker(), c.stored.has_value());
  EXPECT_EQ(err, "");  // nothing written, above all no token
}

// Expected behaviour by row: each valid link in "Several" is announced and the last one is stored.
// A single unparsable URL, a bad port or a non-UTF-8 string rejects the whole batch. A host that
// only begins with "auth" still counts. Existing escapes stay as they are, while quotes, angle
// brackets and non-ASCII bytes are percent-encoded.
INSTANTIATE_TEST_SUITE_P(
    Table, DeepLink,
    testing::Values(
        LinkCase{"WellFormed", {"quorvelin://auth?token=abc.def.ghi"}, {"abc.def.ghi"}, "abc.def.ghi"},
        LinkCase{"SchemeInCapitals", {"QUORVELIN://auth?token=T"}, {"T"}, "T"},
        LinkCase{"NoToken", {"quorvelin://auth?user=1"}, {}, std::nullopt},
        LinkCase{"EmptyToken", {"quorvelin://auth?token="}, {""}, ""},
        LinkCase{"AnotherScheme", {"https://auth?token=T"}, {}, std::nullopt},
        LinkCase{"AnotherHost", {"quorvelin://login?token=T"}, {}, std::nullopt},
        LinkCase{"AHostBeginningWithAuth", {"quorvelin://authorize?token=T"}, {"T"}, "T"},
        LinkCase{"PercentEncoded", {"quorvelin://auth?token=a%2Eb%20c"}, {"a%2Eb%20c"}, "a%2Eb%20c"},
        LinkCase{"Several", {"quorvelin://auth?token=first", "quorvelin://other", "quorvelin://auth?token=second"},
                 {"first", "second"}, "second"},
        LinkCase{"OneInvalidAmongValid", {"quorvelin://auth?token=T", "not a url"}, {}, std::nullopt},
        LinkCase{"NotAnArray", "quorvelin://auth?token=T", {}, std::nullopt},
        LinkCase{"NotStrings", {1, 2}, {}, std::nullopt},
        LinkCase{"Empty", fw::Json::array(), {}, std::nullopt},
        LinkCase{"BadPort", {"quorvelin://auth:x1/?token=T"}, {}, std::nullopt},
        LinkCase{"PortPastTheLast", {"quorvelin://auth:99999999999/?token=T"}, {}, std::nullopt},
        LinkCase{"BracketInTheHost", {"quorvelin://auth[x?token=T"}, {}, std::nullopt},
        LinkCase{"ABadPortAmongValid", {"quorvelin://auth?token=T", "quorvelin://auth:65536/?token=U"}, {},
                 std::nullopt},
        LinkCase{"NotUtf8", {"quorvelin://auth?token=\xFF\xFE"}, {}, std::nullopt},
        LinkCase{"LeadingBlankAndTab", {" \tquorvelin://auth?token=T"}, {"T"}, "T"},
        LinkCase{"QuotesAndAnglesAreEncoded", {"quorvelin://auth?token=a\"<>b"}, {"a%22%3C%3Eb"}, "a%22%3C%3Eb"},
        LinkCase{"BeyondAsciiIsEncoded", {"quorvelin://auth?token=\xC3\xA9"}, {"%C3%A9"}, "%C3%A9"},
        LinkCase{"AJwtIsUnchanged",
                 {"quorvelin://auth?token=eyJhbGciOiJIUzI1NiJ9.eyJleHAiOjQxMDI0NDQ4MDB9.Ab-_9~"},
                 {"eyJhbGciOiJIUzI1NiJ9.eyJleHAiOjQxMDI0NDQ4MDB9.Ab-_9~"},
                 "eyJhbGciOiJIUzI1NiJ9.eyJleHAiOjQxMDI0NDQ4MDB9.Ab-_9~"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(DeepLinkSave, AFailedSaveIsReportedWithoutTheToken) {
  ShellApp shell(ShellApp::Options{.signed_in = false});
  shell.app().record({"auth-token-received", "transcription-error"});
  namespace kc = platform::keychain;
  // Both adding and updating fail, so saving fails whether or not an item already exists.
  kc::fake::fail(kc::fake::Op::Add, kc::Status::Failed);
  kc::fake::fail(kc::fake::Op::Update, kc::Status::Failed);
  testing::internal::CaptureStderr();
  ASSERT_TRUE(shell.on_main_emit_deep_link({"quorvelin://auth?token=SECRET-TOKEN"}));
  std::string err = testing::internal::GetCapturedStderr();
  EXPECT_TRUE(err.starts_with("Failed to save auth token: ")) << err;
  EXPECT_EQ(err.find("SECRET-TOKEN"), std::string::npos) << err;
  auto events = shell.app().events();
  // Only the error event appears; no "auth-token-received" goes out when saving fails.
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].name, "transcription-error");
  const std::string message = events[0].payload.get<std::string>();
  EXPECT_TRUE(message.starts_with("Failed to save token: ")) << message;
  // 22 is the length of "Failed to save token: " and 27 of "Failed to save auth token: ". The
  // stderr copy also drops its one trailing character, so both sides hold only the cause.
  EXPECT_EQ(message.substr(22), err.substr(27, err.size() - 28));  // the same cause
  EXPECT_EQ(message.find("SECRET-TOKEN"), std::string::npos);
  // A failed save leaves no marker behind.
  EXPECT_FALSE(auth::has_auth_marker());
}

// The page of a panel made for the click loads after "open-chat-view" went
// out: its address carries the request.
TEST(ChatClick, ShowsTheMainPanelThenAsksForTheChat) {
  ShellApp shell;
  shell.app().record({"open-chat-view"});
  ASSERT_TRUE(shell.handle().emit("float-icon-chat-clicked"));
  // The event is awaited before the window is inspected, and the host is flushed first.
  ASSERT_TRUE(shell.app().wait_for_events(1));
  shell.host().flush();
  auto main = shell.host().window("main");
  ASSERT_TRUE(main);
  EXPECT_TRUE(main->visible);
  EXPECT_TRUE(main->focused);
  // The query string is how the newly made panel gets the request.
  EXPECT_EQ(main->config.url, "index.html?open=chat");
  EXPECT_EQ(shell.app().event_names(), std::vector<std::string>{"open-chat-view"});
}

// A panel that exists keeps its page (it listens) and gets the event.
TEST(ChatClick, AnOpenPanelKeepsItsPageAndHearsTheRequest) {
  ShellApp shell;
  shell.app().record({"open-chat-view"});
  // Creates the panel on the main thread before the click, so a window already exists.
  shell.app().on_main([h = shell.handle()] { lib::show_main_panel(h); });
  // The native handle is kept to prove below that the same window is reused, not remade.
  auto made = shell.host().window("main")->native;
  ASSERT_TRUE(shell.handle().emit("float-icon-chat-clicked"));
  ASSERT_TRUE(shell.app().wait_for_events(1));
  shell.host().flush();
  EXPECT_EQ(shell.host().window("main")->native, made);
  // The page address stays plain; the request reaches this panel only as the event.
  EXPECT_EQ(shell.host().window("main")->config.url, "index.html");
  EXPECT_EQ(shell.app().event_names(), std::vector<std::string>{"open-chat-view"});
}
