// The application's own backends until the desktop host brings the GTK
// clipboard and XTest: every step fails with the module's message, and the
// trust check answers trusted.
#include "src/clipboard.hpp"

#include <gtest/gtest.h>

namespace {

TEST(ClipboardLinux, UnavailableDesktopFailsCleanly) {
  auto copied = clipboard::copy_to_clipboard("text");
  ASSERT_FALSE(copied);
  EXPECT_EQ(copied.error().message(), "Failed to access clipboard");
  ASSERT_NE(copied.error().cause(), nullptr);
  EXPECT_EQ(copied.error().cause()->message(), "The clipboard is not available on this desktop yet");

  auto selected = clipboard::get_selected_text();
  ASSERT_FALSE(selected);
  EXPECT_EQ(selected.error().message(), "Failed to access clipboard");

  auto pasted = clipboard::simulate_paste();
  ASSERT_FALSE(pasted);
  EXPECT_EQ(pasted.error().message(), "Failed to create CGEventSource");

  EXPECT_TRUE(clipboard::prompt_accessibility_if_needed());
}

}  // namespace
