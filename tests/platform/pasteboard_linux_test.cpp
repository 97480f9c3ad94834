// The GTK clipboard against other X clients (xclip) on a display of the
// test's own. While xclip reads what we own, this thread runs the main loop
// that answers it, as the desktop host's loop does in the application.
#include "platform/pasteboard.hpp"
#include "platform/process.hpp"
#include "tests/support/fixtures.hpp"
#include "tests/support/x_display.hpp"

#include <gtest/gtest.h>
#include <gtk/gtk.h>

#include <algorithm>
#include <atomic>
#include <fstream>
#include <thread>

namespace pb = platform::pasteboard;
using qv::testing::XclipOwner;

namespace {

class PasteboardLinux : public ::testing::Test {
 protected:
  // The shared X display must exist before gtk_init_check can open it. Acquiring the default main
  // context makes this thread its owner, which the cross-thread test relies on.
  static void SetUpTestSuite() {
    qv::testing::XDisplay::shared();
    ASSERT_TRUE(gtk_init_check(nullptr, nullptr));
    // This thread is the GTK thread, as gtk_main makes the host's.
    ASSERT_TRUE(g_main_context_acquire(nullptr));
  }

  // The first callback runs one blocking iteration of the default main context, which is how this
  // thread answers xclip while it reads what we own. The second wakes that iteration so it can
  // return.
  static std::string xclip_out(const std::string& target) {
    return qv::testing::xclip_read(
        "CLIPBOARD", target, [] { g_main_context_iteration(nullptr, TRUE); }, [] { g_main_context_wakeup(nullptr); });
  }

  // Binary mode keeps the bytes that xclip will serve exactly as given.
  std::filesystem::path write(const std::string& name, const std::string& bytes) {
    auto path = dir_ / name;
    std::ofstream(path, std::ios::binary) << bytes;
    return path;
  }

  qv::testing::TempDir dir_{"qv-clip"};
};

// A few bytes shaped like a PNG, with every kind of byte a text path would spoil.
std::string png_bytes() {
  // After the PNG signature come all 256 byte values. The length 7 keeps the three NULs before
  // IEND, which a C-string constructor would drop.
  std::string b = "\x89PNG\r\n\x1a\n";
  for (int i = 0; i < 256; ++i) b.push_back(char(i));
  b += std::string("\0\0\0IEND", 7);
  return b;
}

// Splits on '\n' without yielding an empty last entry: "a\nb\n" becomes {"a","b"}, while "a\n\nb"
// becomes {"a","","b"}.
std::vector<std::string> lines(const std::string& text) {
  std::vector<std::string> out;
  std::size_t at = 0;
  while (at < text.size()) {
    auto nl = text.find('\n', at);
    if (nl == std::string::npos) nl = text.size();
    out.push_back(text.substr(at, nl - at));
    at = nl + 1;
  }
  return out;
}

}  // namespace

TEST_F(PasteboardLinux, AnotherClientReadsTheTextWeSet) {
  auto board = pb::open();
  ASSERT_TRUE(board) << board.error().message();
  const std::string text = "Grüße aus dem Diktat ✓\nzweite Zeile";
  // The text mixes non-ASCII characters and a line break, and must come back byte for byte both
  // through xclip's UTF8_STRING and through get_text.
  ASSERT_TRUE(board->set_text(text));
  EXPECT_EQ(xclip_out("UTF8_STRING"), text);
  auto back = board->get_text();
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, text);
}

TEST_F(PasteboardLinux, WeReadTheTextAnotherClientOwns) {
  auto board = pb::open();
  ASSERT_TRUE(board);
  XclipOwner owner("CLIPBOARD", "UTF8_STRING", write("t.txt", "von xclip – ok"));
  auto text = board->get_text();
  ASSERT_TRUE(text) << text.error().message();
  EXPECT_EQ(*text, "von xclip – ok");
}

TEST_F(PasteboardLinux, AnImageSurvivesASnapshotAndItsRestore) {
  auto board = pb::open();
  ASSERT_TRUE(board);
  const std::string png = png_bytes();
  pb::Contents saved;
  {
    XclipOwner owner("CLIPBOARD", "image/png", write("i.png", png));
    // The snapshot is taken while xclip owns the clipboard. The owner goes away when this scope
    // ends, after set_text has taken ownership.
    auto snapshot = board->contents();
    ASSERT_TRUE(snapshot) << snapshot.error().message();
    saved = *snapshot;
    // What a selection read does next: the clipboard is ours and changes.
    ASSERT_TRUE(board->set_text(""));
  }
  // Only the image/png entry may be in the snapshot.
  ASSERT_EQ(saved.size(), 1u);
  EXPECT_EQ(saved[0].data, png);
  ASSERT_TRUE(board->set_contents(saved));
  auto targets = lines(xclip_out("TARGETS"));
  EXPECT_NE(std::find(targets.begin(), targets.end(), "image/png"), targets.end());
  EXPECT_EQ(xclip_out("image/png"), png);
  auto again = board->contents();
  ASSERT_TRUE(again);
  // A second snapshot of our own restored contents must equal the first.
  EXPECT_EQ(*again, saved);
}

TEST_F(PasteboardLinux, EveryTargetOfferedIsServedAsItWas) {
  auto board = pb::open();
  ASSERT_TRUE(board);
  const pb::Contents offered = {{"text/html", "<b>fett</b>"}, {"UTF8_STRING", "fett"}, {"image/png", png_bytes()}};
  ASSERT_TRUE(board->set_contents(offered));
  auto targets = lines(xclip_out("TARGETS"));
  for (const auto& item : offered) {
    EXPECT_NE(std::find(targets.begin(), targets.end(), item.type), targets.end()) << item.type;
    EXPECT_EQ(xclip_out(item.type), item.data) << item.type;
  }
  auto text = board->get_text();
  ASSERT_TRUE(text);
  // With text/html also offered, get_text returns the UTF8_STRING entry "fett", not the markup.
  EXPECT_EQ(*text, "fett");
}

TEST_F(PasteboardLinux, AClipboardWithoutOwnerHoldsNothing) {
  auto board = pb::open();
  ASSERT_TRUE(board);
  XclipOwner owner("CLIPBOARD", "UTF8_STRING", write("t.txt", "gone soon"));
  owner.stop();
  // stop() must leave the clipboard with no owner at all, so the snapshot below is a successful
  // empty one while get_text is an error.
  ASSERT_EQ(qv::testing::selection_owner("CLIPBOARD"), 0u);
  auto all = board->contents();
  ASSERT_TRUE(all);
  EXPECT_TRUE(all->empty());
  auto text = board->get_text();
  ASSERT_FALSE(text);
  EXPECT_EQ(text.error().message(), "The clipboard holds no text");
}

TEST_F(PasteboardLinux, AnOwnerThatNeverAnswersFailsTheReadInsteadOfHanging) {
  auto board = pb::open();
  ASSERT_TRUE(board);
  qv::testing::SilentOwner hung("CLIPBOARD");
  // Both reads must fail with the same message instead of blocking on the silent owner.
  auto text = board->get_text();
  ASSERT_FALSE(text);
  EXPECT_EQ(text.error().message(), "The clipboard's owner did not answer");
  auto all = board->contents();
  ASSERT_FALSE(all);
  EXPECT_EQ(all.error().message(), "The clipboard's owner did not answer");
}

TEST_F(PasteboardLinux, CallsFromAnotherThreadAreCarriedToTheMainLoop) {
  std::atomic<bool> done{false};
  // It starts as a failure reading "not run", so if the worker skips the read, the assertion below
  // shows that message.
  qv::Result<std::string> read = qv::fail("not run");
  std::thread worker([&] {
    auto board = pb::open();
    if (board && board->set_text("vom Arbeiter")) read = board->get_text();
    done = true;
    // The wakeup lets the blocking iteration below return so that the loop sees done.
    g_main_context_wakeup(nullptr);
  });
  while (!done) g_main_context_iteration(nullptr, TRUE);
  worker.join();
  ASSERT_TRUE(read) << read.error().message();
  EXPECT_EQ(*read, "vom Arbeiter");
  EXPECT_EQ(xclip_out("UTF8_STRING"), "vom Arbeiter");
}
