/*
 * Tests the clipboard module against fakes of the pasteboard, the key-event poster and the
 * accessibility trust check. It covers copying text, posting the paste keystroke, and reading a
 * selection by posting a copy keystroke and then restoring the user's pasteboard. It also covers
 * white-space trimming and the command bodies that run their work on the main thread. reset()
 * clears all three fakes before and after each test. The fake focused application reacts to posted
 * keystrokes by inserting pasteboard text into its document or copying its selection, so tests
 * check end results as well as the events posted.
 */
#include "src/clipboard.hpp"

#include "platform/fake/accessibility_fake.hpp"
#include "platform/fake/cg_event_fake.hpp"
#include "platform/fake/pasteboard_fake.hpp"
#include "tests/support/test_app.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace pbf = platform::pasteboard::fake;
namespace cgf = platform::cg_event::fake;
namespace axf = platform::accessibility::fake;
using platform::cg_event::SourceState;
using platform::cg_event::TapLocation;
using platform::pasteboard::Contents;
using platform::pasteboard::Item;
using namespace std::chrono_literals;

namespace {

// An 8-byte non-text item that has to survive a selection read alongside or instead of text.
const Item kImage{pbf::kPng, std::string("\x89PNG\r\n\x1a\n", 8)};
Item text_item(std::string text) { return Item{pbf::kPlainText, std::move(text)}; }

class ClipboardTest : public ::testing::Test {
 protected:
  void SetUp() override { reset(); }
  void TearDown() override { reset(); }
  static void reset() {
    pbf::reset();
    cgf::reset();
    axf::reset();
  }

  // The posted events as (key, down) pairs, every one checked for the
  // fixed flags, source state and tap location.
  static std::vector<std::pair<uint16_t, bool>> command_presses() {
    // Each EXPECT inside records its failure but keeps collecting, so one bad event does not hide
    // the rest.
    std::vector<std::pair<uint16_t, bool>> keys;
    for (const auto& e : cgf::posted()) {
      EXPECT_EQ(e.flags, 0x100000u);
      EXPECT_EQ(e.source_state, SourceState::HidSystem);
      EXPECT_EQ(e.tap, TapLocation::Hid);
      keys.emplace_back(e.key, e.key_down);
    }
    return keys;
  }
};

using Presses = std::vector<std::pair<uint16_t, bool>>;
// A keystroke is a key-down followed by a key-up of the same key, compared in order.
const Presses kCommandV = {{9, true}, {9, false}};
const Presses kCommandC = {{8, true}, {8, false}};

// ---- copy_to_clipboard ----

TEST_F(ClipboardTest, CopyReplacesEverythingWithThePlainText) {
  // The copy replaces both earlier items, not just the text, and posts no keystroke.
  pbf::set_contents({text_item("old"), kImage});
  ASSERT_TRUE(clipboard::copy_to_clipboard("new text"));
  EXPECT_EQ(pbf::contents(), (Contents{text_item("new text")}));
  EXPECT_TRUE(cgf::posted().empty());
}

// Both an open failure and a write failure keep the earlier text and carry a cause under the
// step's own message.
TEST_F(ClipboardTest, CopyFailuresNameTheStepAndKeepTheCause) {
  struct Case {
    pbf::Failures failures;
    const char* message;
  };
  for (const Case& c : {Case{{.open = true}, "Failed to access clipboard"},
                        Case{{.write = true}, "Failed to set clipboard text"}}) {
    SCOPED_TRACE(c.message);
    pbf::set_text("kept");
    pbf::set_failures(c.failures);
    auto r = clipboard::copy_to_clipboard("lost");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), c.message);
    EXPECT_NE(r.error().cause(), nullptr);
    EXPECT_EQ(pbf::text(), "kept");
    // Cleared so the next iteration's set_text is not refused.
    pbf::set_failures({});
  }
}

// ---- simulate_paste ----

TEST_F(ClipboardTest, PastePostsCommandVOnTheMainThreadAfterItsWait) {
  // TestApp runs a main loop; on_main runs a callable on it and hands back the result.
  qv::testing::TestApp app;
  pbf::set_text("dictated");
  pbf::set_focused_app({.document = "Dear Sir, "});
  auto main_id = app.on_main([] { return std::this_thread::get_id(); });
  const auto called = std::chrono::steady_clock::now();
  auto r = app.on_main([] { return clipboard::simulate_paste(); });
  ASSERT_TRUE(r) << r.error().message();

  EXPECT_EQ(command_presses(), kCommandV);
  auto posted = cgf::posted();
  // At least 100 ms pass between the call and the first posted event, so simulate_paste waits
  // before posting.
  EXPECT_GE(posted[0].time - called, 100ms);
  EXPECT_LE(posted[0].time, posted[1].time);
  for (const auto& e : posted) EXPECT_EQ(e.thread, main_id);
  // The fake application inserted the pasteboard text at the end of its document, and the text
  // stays on the pasteboard.
  EXPECT_EQ(pbf::document(), "Dear Sir, dictated");
  EXPECT_EQ(pbf::text(), "dictated");
}

// Even a key-up failure posts nothing, so both events are created before either is posted.
TEST_F(ClipboardTest, PasteFailuresPostNothing) {
  struct Case {
    cgf::Failures failures;
    const char* message;
  };
  for (const Case& c : {Case{{.source = true}, "Failed to create CGEventSource"},
                        Case{{.key_down = true}, "Failed to create key-down CGEvent"},
                        Case{{.key_up = true}, "Failed to create key-up CGEvent"}}) {
    SCOPED_TRACE(c.message);
    cgf::reset();
    cgf::set_failures(c.failures);
    auto r = clipboard::simulate_paste();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), c.message);
    EXPECT_TRUE(cgf::posted().empty());
  }
}

// ---- get_selected_text ----

struct SelectionCase {
  const char* name;
  Contents before;                       // the user's pasteboard
  std::optional<std::string> selection;  // in the focused application
  std::optional<std::string> answer;
  Contents after;
};

class SelectionTest : public ClipboardTest, public ::testing::WithParamInterface<SelectionCase> {};

// Each case seeds the pasteboard and the focused selection, then expects exactly one copy
// keystroke, the given answer and the given pasteboard afterwards.
TEST_P(SelectionTest, CopiesReadsAndPutsBack) {
  const auto& c = GetParam();
  pbf::set_contents(c.before);
  pbf::set_focused_app({.selection = c.selection});
  auto r = clipboard::get_selected_text();
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(*r, c.answer);
  EXPECT_EQ(pbf::contents(), c.after);
  EXPECT_EQ(command_presses(), kCommandC);
}

// An answer is returned untrimmed, but white space alone counts as nothing selected, while a
// zero-width space counts as content. On an empty pasteboard the copy stays, or an empty text item
// remains when nothing was selected. The last argument names each instance after its name field.
INSTANTIATE_TEST_SUITE_P(
    Cases, SelectionTest,
    ::testing::Values(
        SelectionCase{"WordBetweenBlanksUntrimmed", {text_item("saved")}, "  word  ", "  word  ", {text_item("saved")}},
        SelectionCase{"OnlyWhiteSpaceIsNone", {text_item("saved")}, " \n\t\r\n \u3000\u00a0", std::nullopt,
                      {text_item("saved")}},
        SelectionCase{"NothingSelected", {text_item("saved")}, std::nullopt, std::nullopt, {text_item("saved")}},
        SelectionCase{"EmptyPasteboardKeepsTheCopy", {}, "picked", "picked", {text_item("picked")}},
        SelectionCase{"EmptyPasteboardNothingSelected", {}, std::nullopt, std::nullopt, {text_item("")}},
        // The user's image (and the other forms of rich contents) comes back
        // too, not only plain text.
        SelectionCase{"ImageComesBack", {kImage}, "picked", "picked", {kImage}},
        SelectionCase{"TextAndImageComeBack", {text_item("saved"), kImage}, "picked", "picked",
                      {text_item("saved"), kImage}},
        SelectionCase{"ZeroWidthSpaceIsContent", {}, "\u200b", "\u200b", {text_item("\u200b")}}),
    [](const auto& info) { return std::string(info.param.name); });

// hold_copies delays the application's copy past the wait: the answer is none and "saved" is put
// back. Releasing it later lets the late copy overwrite that, and wait_idle waits for it to land.
TEST_F(ClipboardTest, ACopyArrivingAfterTheWaitIsNotTheAnswer) {
  pbf::set_text("saved");
  pbf::set_focused_app({.selection = "too late"});
  pbf::hold_copies(true);
  auto r = clipboard::get_selected_text();
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, std::nullopt);
  EXPECT_EQ(pbf::text(), "saved");
  // The application answers in the end, over what was put back.
  pbf::hold_copies(false);
  pbf::wait_idle();
  EXPECT_EQ(pbf::text(), "too late");
}

// A copy arriving after 1 ms is still inside the wait, so it is the answer.
TEST_F(ClipboardTest, ACopyWithinTheWaitIsTheAnswer) {
  pbf::set_focused_app({.selection = "in time", .copy_delay = 1ms});
  auto r = clipboard::get_selected_text();
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, "in time");
}

// Each event-creation failure is tried against a text, an image and an empty pasteboard. Nothing
// is posted and the contents come back. The empty one ends as an empty text item, so the
// pasteboard was cleared before the events were made.
TEST_F(ClipboardTest, SelectionKeyFailuresPutTheSavedTextBack) {
  struct Case {
    cgf::Failures failures;
    const char* message;
  };
  for (const Case& c : {Case{{.source = true}, "Failed to create CGEventSource for copy"},
                        Case{{.key_down = true}, "Failed to create key-down CGEvent for copy"},
                        Case{{.key_up = true}, "Failed to create key-up CGEvent for copy"}}) {
    for (const Contents& before : {Contents{text_item("saved")}, Contents{kImage}, Contents{}}) {
      SCOPED_TRACE(c.message);
      cgf::reset();
      cgf::set_failures(c.failures);
      pbf::set_contents(before);
      pbf::set_focused_app({.selection = "never read"});
      auto r = clipboard::get_selected_text();
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().message(), c.message);
      EXPECT_TRUE(cgf::posted().empty());
      // An empty pasteboard stays cleared: there was nothing to put back.
      EXPECT_EQ(pbf::contents(), before.empty() ? Contents{text_item("")} : before);
    }
  }
}

// Failing to open the pasteboard stops the read before any keystroke, leaving the text untouched.
TEST_F(ClipboardTest, SelectionWhenThePasteboardCannotBeOpened) {
  pbf::set_text("saved");
  pbf::set_failures({.open = true});
  auto r = clipboard::get_selected_text();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "Failed to access clipboard");
  EXPECT_TRUE(cgf::posted().empty());
  EXPECT_EQ(pbf::text(), "saved");
}

// With reads failing, the answer is none and the copied "picked" stays on the pasteboard in place
// of "saved". With writes failing, the copy is still read.
TEST_F(ClipboardTest, UnreadableOrUnwritablePasteboardIsNoFailure) {
  // Reads that fail count as empty text: the selection cannot be seen.
  pbf::set_text("saved");
  pbf::set_focused_app({.selection = "picked"});
  pbf::set_failures({.read = true});
  auto r = clipboard::get_selected_text();
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, std::nullopt);
  pbf::set_failures({});
  EXPECT_EQ(pbf::text(), "picked");

  // Writes that fail are ignored: the copy is still read.
  pbf::set_text("saved");
  pbf::set_failures({.write = true});
  r = clipboard::get_selected_text();
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, "picked");
}

// Without trust, all four events are still posted (copy and paste, down and up each), but the
// application ignores them. The answer is none, the document stays empty, and "saved" is put back.
TEST_F(ClipboardTest, AnUntrustedApplicationsKeystrokesReachNobody) {
  axf::set_trusted(false);
  pbf::set_text("saved");
  pbf::set_focused_app({.selection = "picked"});
  auto r = clipboard::get_selected_text();
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, std::nullopt);
  ASSERT_TRUE(clipboard::simulate_paste());
  EXPECT_EQ(pbf::document(), "");
  EXPECT_EQ(cgf::posted().size(), 4u);  // posted all the same
  EXPECT_EQ(pbf::text(), "saved");
}

// Only leading and trailing Unicode white space is removed. Malformed byte sequences are never
// taken for white space and are kept, with only the blanks around them trimmed.
TEST_F(ClipboardTest, TrimmingUsesUnicodeWhiteSpace) {
  struct Case {
    std::string_view text;
    std::string_view trimmed;
  };
  for (const Case& c : {Case{"", ""}, Case{" \t\n\v\f\r", ""}, Case{"  a b  ", "a b"},
                        Case{"\u0085\u00a0\u1680x\u2000\u200a\u2028\u2029\u202f\u205f\u3000", "x"},
                        Case{"\u200bx\u200b", "\u200bx\u200b"},  // zero-width space is not white space
                        Case{" \xff ", "\xff"}, Case{"\xc2 ", "\xc2"}, Case{"\xe2\x80", "\xe2\x80"}}) {
    EXPECT_EQ(clipboard::trim_white_space(c.text), c.trimmed) << c.text;
  }
}

// ---- prompt_accessibility_if_needed ----

TEST_F(ClipboardTest, TrustCheckAsksForThePromptEveryTime) {
  for (bool trusted : {true, false}) {
    SCOPED_TRACE(trusted);
    axf::reset();
    axf::set_trusted(trusted);
    EXPECT_EQ(clipboard::prompt_accessibility_if_needed(), trusted);
    EXPECT_EQ(clipboard::prompt_accessibility_if_needed(), trusted);
    const platform::accessibility::TrustOptions prompt = {{"AXTrustedCheckOptionPrompt", true}};
    EXPECT_EQ(axf::checks(), (std::vector{prompt, prompt}));
    EXPECT_EQ(axf::prompts_shown(), trusted ? 0u : 2u);
  }
}

// ---- the command bodies ----

class CommandTest : public ClipboardTest {
 protected:
  // Runs a command body as the runtime would: off the main thread.
  template <class F>
  auto off_main(F f) {
    // Runs f on a new thread and waits for it, so the main loop stays free to run any task the
    // command hands to it.
    return std::async(std::launch::async, std::move(f)).get();
  }
  qv::testing::TestApp app;
};

// For each text, including the empty one, the copy happens first and the paste is posted on the
// main thread. The earlier pasteboard text is not restored.
TEST_F(CommandTest, PasteTextCopiesThenPastesOnTheMainThread) {
  for (std::string text : {"Hello there", ""}) {
    SCOPED_TRACE(text);
    cgf::reset();
    pbf::set_focused_app({.document = "> "});
    pbf::set_text("earlier");
    auto r = off_main([&] { return clipboard::paste_text(app.handle(), text); });
    ASSERT_TRUE(r) << r.error();
    // The text stays on the pasteboard; the earlier one is not restored.
    EXPECT_EQ(pbf::contents(), (Contents{text_item(text)}));
    EXPECT_EQ(command_presses(), kCommandV);
    EXPECT_EQ(pbf::document(), "> " + text);
    auto main_id = app.on_main([] { return std::this_thread::get_id(); });
    for (const auto& e : cgf::posted()) EXPECT_EQ(e.thread, main_id);
  }
}

// A failed copy posts nothing. A failed key-up still leaves the copied text on the pasteboard.
TEST_F(CommandTest, PasteTextFailures) {
  pbf::set_failures({.write = true});
  auto r = off_main([&] { return clipboard::paste_text(app.handle(), "x"); });
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "Failed to set clipboard text");
  EXPECT_TRUE(cgf::posted().empty());  // nothing pasted after a failed copy

  pbf::set_failures({});
  cgf::set_failures({.key_up = true});
  r = off_main([&] { return clipboard::paste_text(app.handle(), "x"); });
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "Failed to create key-up CGEvent");
  EXPECT_EQ(pbf::text(), "x");
}

// Succeeding here shows that a call already on the main thread does not queue a task behind itself
// and wait on it.
TEST_F(CommandTest, PasteTextOnTheMainThreadDoesNotWaitForItself) {
  auto r = app.on_main([&] { return clipboard::paste_text(app.handle(), "direct"); });
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(command_presses(), kCommandV);
}

// The command answers the selection untrimmed, null when nothing is selected (the saved text comes
// back), and the open failure's message as its error.
TEST_F(CommandTest, SelectedTextCommandAnswersTheSelectionOrNull) {
  pbf::set_text("saved");
  pbf::set_focused_app({.selection = " chosen "});
  auto r = off_main([&] { return clipboard::get_selected_text_cmd(app.handle()); });
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(*r, " chosen ");

  pbf::set_focused_app({});
  r = off_main([&] { return clipboard::get_selected_text_cmd(app.handle()); });
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(*r, std::nullopt);  // null, not an empty string
  EXPECT_EQ(pbf::text(), "saved");

  pbf::set_failures({.open = true});
  r = off_main([&] { return clipboard::get_selected_text_cmd(app.handle()); });
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "Failed to access clipboard");
}

// The poster drops the task without running it. The caller then returns an error instead of
// waiting, even though the copy itself already happened.
TEST_F(CommandTest, ALostMainThreadTaskClosesTheChannel) {
  // The task is dropped before it runs, as when the loop ends with it queued.
  const clipboard::MainThreadPoster drop = [](std::function<void()> task) -> qv::Result<void> {
    task = nullptr;
    return {};
  };
  auto pasted = off_main([&] { return clipboard::paste_text_via(drop, false, "copied"); });
  ASSERT_FALSE(pasted);
  EXPECT_EQ(pasted.error(), "Paste channel closed");
  EXPECT_EQ(pbf::text(), "copied");
  EXPECT_TRUE(cgf::posted().empty());

  auto selected = off_main([&] { return clipboard::get_selected_text_via(drop, false); });
  ASSERT_FALSE(selected);
  EXPECT_EQ(selected.error(), "Selection channel closed");
}

// A poster's own error is passed on with its outer message, not the inner cause. Once the app's
// loop has ended, paste_text fails with that loop's message and posts nothing.
TEST_F(CommandTest, AFrameworkThatCannotPostGivesItsOwnText) {
  const clipboard::MainThreadPoster refuse = [](std::function<void()>) -> qv::Result<void> {
    return qv::fail(qv::Error("inner"), "posting refused");
  };
  auto pasted = clipboard::paste_text_via(refuse, false, "copied");
  ASSERT_FALSE(pasted);
  EXPECT_EQ(pasted.error(), "posting refused");
  auto selected = clipboard::get_selected_text_via(refuse, false);
  ASSERT_FALSE(selected);
  EXPECT_EQ(selected.error(), "posting refused");

  // The same through the application once its loop has ended.
  app.stop();
  pasted = clipboard::paste_text(app.handle(), "late");
  ASSERT_FALSE(pasted);
  EXPECT_EQ(pasted.error(), "the event loop has ended");
  EXPECT_TRUE(cgf::posted().empty());
}

}  // namespace
