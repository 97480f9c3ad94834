// The clipboard steps of a dictation on the desktop backends, against other
// X clients (xclip) on a display of the test's own; this thread runs the
// GTK loop, as the desktop host's main thread does.
#include "src/clipboard.hpp"
#include "tests/support/fixtures.hpp"
#include "tests/support/text_field.hpp"
#include "tests/support/x_display.hpp"

#include <gtest/gtest.h>
#include <gtk/gtk.h>

#include "platform/process.hpp"
#include "platform/pasteboard.hpp"

#include <signal.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <thread>

namespace {

namespace fs = std::filesystem;

// Runs this thread's GTK loop until nothing is pending.
void pump() {
  while (g_main_context_iteration(nullptr, FALSE)) {
  }
}

// Another application with a GTK text field; our loop keeps turning while
// we wait for it, since it may be asking us for the clipboard.
struct TextFieldApp : qv::testing::TextFieldApp {
  TextFieldApp(const fs::path& dir, const std::string& selected_text)
      : qv::testing::TextFieldApp(dir, selected_text, pump) {}
};

std::string clipboard_as(const std::string& target) {
  return qv::testing::xclip_read(
      "CLIPBOARD", target, [] { g_main_context_iteration(nullptr, TRUE); }, [] { g_main_context_wakeup(nullptr); });
}

class ClipboardLinux : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    qv::testing::XDisplay::shared();
    ASSERT_TRUE(gtk_init_check(nullptr, nullptr));
    ASSERT_TRUE(g_main_context_acquire(nullptr));
  }
  qv::testing::TempDir dir_{"qv-clipboard"};
};

}  // namespace

TEST_F(ClipboardLinux, TheTranscriptReachesOtherApplications) {
  ASSERT_TRUE(clipboard::copy_to_clipboard("Diktierter Text – fertig."));
  EXPECT_EQ(clipboard_as("UTF8_STRING"), "Diktierter Text – fertig.");
}

TEST_F(ClipboardLinux, ASelectionReadLeavesTheUsersImageOnTheClipboard) {
  std::string png = "\x89PNG\r\n\x1a\n";
  for (int i = 0; i < 256; ++i) png.push_back(char(i));
  std::ofstream(dir_ / "user.png", std::ios::binary) << png;
  qv::testing::XclipOwner user_copy("CLIPBOARD", "image/png", dir_ / "user.png");
  // Nothing here answers the copy keystroke: no selection, and the image back.
  auto selected = clipboard::get_selected_text();
  ASSERT_TRUE(selected) << selected.error().message();
  EXPECT_EQ(*selected, std::nullopt);
  EXPECT_NE(clipboard_as("TARGETS").find("image/png"), std::string::npos);
  EXPECT_EQ(clipboard_as("image/png"), png);
}

TEST_F(ClipboardLinux, ThePasteKeystrokeInsertsTheTranscriptIntoAGtkTextField) {
  // The layout decides which key types "v"; Dvorak puts it elsewhere.
  for (const std::vector<std::string>& layout : {std::vector<std::string>{"-layout", "us"},
                                                 std::vector<std::string>{"-layout", "us", "-variant", "dvorak"}}) {
    SCOPED_TRACE(layout.back());
    auto set = platform::process::run("setxkbmap", layout);
    ASSERT_TRUE(set && set->success());
    qv::testing::TempDir dir("qv-field");
    TextFieldApp app(dir.path(), "");
    const std::string text = "Hallo aus dem Diktat (" + layout.back() + ")";
    ASSERT_TRUE(clipboard::copy_to_clipboard(text));
    ASSERT_TRUE(clipboard::simulate_paste());
    // The field asks us for the clipboard: our loop has to run to answer.
    EXPECT_TRUE(app.wait_text(text, std::chrono::seconds(10))) << app.text();
  }
  (void)platform::process::run("setxkbmap", {"-layout", "us"});
}

TEST_F(ClipboardLinux, ASelectionReadGetsTheFieldsSelectionAndPutsOurContentsBack) {
  TextFieldApp app(dir_.path(), "im Feld ausgewählt");
  auto board = platform::pasteboard::open();
  ASSERT_TRUE(board);
  const platform::pasteboard::Contents before = {{"image/png", "\x89PNG\r\n\x1a\nBILD"}, {"text/html", "<i>x</i>"}};
  ASSERT_TRUE(board->set_contents(before));
  auto selected = clipboard::get_selected_text();
  ASSERT_TRUE(selected) << selected.error().message();
  EXPECT_EQ(*selected, std::optional<std::string>("im Feld ausgewählt"));
  auto after = board->contents();
  ASSERT_TRUE(after);
  EXPECT_EQ(*after, before);
  EXPECT_EQ(clipboard_as("image/png"), before[0].data);
}

// Last: it takes the display away from this process for a moment.
TEST(ClipboardLinuxNoDisplay, WithoutADisplayEveryStepFailsWithItsMessage) {
  if (gdk_display_get_default() != nullptr) GTEST_SKIP() << "GTK is already on a display in this process";
  const char* display = std::getenv("DISPLAY");
  std::string saved = display ? display : "";
  setenv("DISPLAY", ":1999999", 1);
  auto copied = clipboard::copy_to_clipboard("text");
  auto pasted = clipboard::simulate_paste();
  if (display)
    setenv("DISPLAY", saved.c_str(), 1);
  else
    unsetenv("DISPLAY");
  ASSERT_FALSE(copied);
  EXPECT_EQ(copied.error().message(), "Failed to access clipboard");
  ASSERT_NE(copied.error().cause(), nullptr);
  EXPECT_EQ(copied.error().cause()->message(), "No display to reach the clipboard on");
  ASSERT_FALSE(pasted);
  EXPECT_EQ(pasted.error().message(), "Failed to create CGEventSource");
  EXPECT_TRUE(clipboard::prompt_accessibility_if_needed());
}
