// The clipboard steps of a dictation on the desktop backends, against other
// X clients (xclip) on a display of the test's own; this thread runs the
// GTK loop, as the desktop host's main thread does.
#include "src/clipboard.hpp"
#include "tests/support/fixtures.hpp"
#include "tests/support/x_display.hpp"

#include <gtest/gtest.h>
#include <gtk/gtk.h>

#include <cstdlib>
#include <fstream>

namespace {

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
