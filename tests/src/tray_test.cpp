// The tray menu: its items, the menu-event handler and the record item
// following the recording events of both paths.

#include "src/config.hpp"
#include "src/product.hpp"
#include "tests/support/shell_app.hpp"

#include <gtest/gtest.h>

#include <filesystem>

using qv::testing::ShellApp;
using Kind = fw::MenuItemModel::Kind;

namespace {

// Only auto_paste is set here; every other setting keeps the defaults of a fresh config::Settings.
ShellApp::Options auto_paste(bool on) {
  ShellApp::Options o;
  config::Settings s;
  s.auto_paste = on;
  o.settings = s;
  return o;
}

}  // namespace

// Both starting values are checked because the auto_paste item's text and its second flag follow
// the setting read at startup, while every other item is the same in both runs.
TEST(Tray, TheMenuTopToBottom) {
  for (bool on : {true, false}) {
    ShellApp shell(auto_paste(on));
    auto tray = shell.host().tray("main-tray");
    ASSERT_TRUE(tray);
    const std::string ap = on ? "Auto-paste: On" : "Auto-paste: Off";
    const std::vector<fw::MenuItemModel> expected = {
        {Kind::Check, "mode_stt", "Mode: Dictation (STT)", true, true},
        {Kind::Separator, "", "", true, false},
        {Kind::Check, "auto_paste", ap, true, on},
        {Kind::Normal, "record", "Start Recording", true, false},
        {Kind::Separator, "", "", true, false},
        {Kind::Normal, "panel", "Visit Website", true, false},
        {Kind::Separator, "", "", true, false},
        {Kind::Normal, "quit", "Quit", true, false},
    };
    // The whole list is compared at once, so item order, ids, separators and both flags all have
    // to match.
    EXPECT_EQ(tray->menu.items, expected) << "auto_paste " << on;
  }
}

// Each click flips the item and also writes the setting; load_settings reads it back, so the third
// and sixth checks see the saved file rather than in-memory state.
TEST(Tray, AutoPasteFlipsItsTextAndTheSetting) {
  ShellApp shell(auto_paste(true));
  shell.host().click_menu_item("auto_paste");
  auto item = shell.tray_item("auto_paste");
  EXPECT_EQ(item->text, "Auto-paste: Off");
  EXPECT_FALSE(item->checked);
  EXPECT_FALSE(config::load_settings().auto_paste);

  shell.host().click_menu_item("auto_paste");
  item = shell.tray_item("auto_paste");
  EXPECT_EQ(item->text, "Auto-paste: On");
  EXPECT_TRUE(item->checked);
  EXPECT_TRUE(config::load_settings().auto_paste);
}

TEST(Tray, AFailedSaveIsReportedAndTheItemKeepsItsNewState) {
  ShellApp shell(auto_paste(true));
  // A directory where the file should be: the rename over it fails.
  auto dir = config::config_dir();
  ASSERT_TRUE(dir);
  // The file is removed first so that a directory can be created under the same name; the nested
  // entry keeps that directory non-empty.
  std::filesystem::remove(*dir / "config.json");
  std::filesystem::create_directories(*dir / "config.json" / "x");
  testing::internal::CaptureStderr();
  shell.host().click_menu_item("auto_paste");
  auto item = shell.tray_item("auto_paste");
  std::string err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(item->text, "Auto-paste: Off");
  EXPECT_FALSE(item->checked);
  // The menu state changes even though saving fails, and the failure appears as exactly one line
  // of stderr with this prefix.
  EXPECT_TRUE(err.starts_with("Failed to save auto_paste setting: ")) << err;
  EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << err;
}

TEST(Tray, TheModeItemStaysChecked) {
  ShellApp shell;
  // Mode has only one choice, so picking it again must not uncheck it.
  shell.host().click_menu_item("mode_stt");
  EXPECT_TRUE(shell.tray_item("mode_stt")->checked);
}

TEST(Tray, VisitWebsiteOpensTheSiteOnce) {
  ShellApp shell;
  shell.host().click_menu_item("panel");
  // The open happens asynchronously, so the test waits for one entry before comparing the whole
  // list; a second open would make the comparison fail.
  ASSERT_TRUE(shell.wait_opened(1));
  EXPECT_EQ(shell.opened(), std::vector<std::string>{"1:" + product::website_url()});
}

TEST(Tray, QuitEndsWithCodeZero) {
  ShellApp shell;
  shell.host().click_menu_item("quit");
  // wait_exit blocks until the application ends and returns its exit code.
  EXPECT_EQ(shell.app().wait_exit(), 0);
}

TEST(Tray, TheRecordItemFollowsTheEvents) {
  struct Step {
    const char* event;
    fw::Json payload;
    const char* text;
  };
  // The steps run in order through two recordings: a stop always shows "Transcribing...", then a
  // result, an error or auth-token-received returns the item to "Start Recording".
  const Step steps[] = {
      {"recording-started", nullptr, "Stop Recording"},
      {"recording-stopped", nullptr, "Transcribing..."},
      {"transcription-result", "hello", "Start Recording"},
      {"recording-started", nullptr, "Stop Recording"},
      {"transcription-error", "Recording too short", "Start Recording"},
      {"recording-stopped", nullptr, "Transcribing..."},
      {"auth-token-received", "tok", "Start Recording"},
  };
  ShellApp shell;
  for (const auto& s : steps) {
    ASSERT_TRUE(shell.handle().emit(s.event, s.payload));
    auto item = shell.tray_item("record");
    EXPECT_EQ(item->text, s.text) << s.event;
    // None of these events ever disables the item when the user is signed in.
    EXPECT_TRUE(item->enabled) << s.event;
  }
}

TEST(Tray, EventsChangeTheTextOfADisabledItemButNotItsState) {
  // Signed out, the record item starts disabled, and the events below must not enable it.
  ShellApp shell(ShellApp::Options{.signed_in = false});
  ASSERT_TRUE(shell.handle().emit("recording-started"));
  auto item = shell.tray_item("record");
  EXPECT_EQ(item->text, "Stop Recording");
  EXPECT_FALSE(item->enabled);
  // A disabled item cannot be picked: nothing starts.
  shell.app().record({"recording-started", "transcription-error"});
  shell.host().click_menu_item("record");
  shell.host().flush();
  EXPECT_TRUE(shell.app().event_names().empty());
}
