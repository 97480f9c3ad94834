// The clipboard steps of a dictation on the desktop backends, against other
// X clients (xclip) on a display of the test's own; this thread runs the
// GTK loop, as the desktop host's main thread does.
#include "src/clipboard.hpp"
#include "tests/support/fixtures.hpp"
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

constexpr const char* kHelperDir = "QV_ENTRY_HELPER_DIR";

std::string read(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

void write_now(const fs::path& p, const std::string& text) {
  fs::path tmp = p;
  tmp += ".tmp";
  std::ofstream(tmp, std::ios::binary) << text;
  fs::rename(tmp, p);
}

// Runs this thread's GTK loop until `done` holds (or 10 s pass).
template <class Pred>
bool pump_until(Pred done) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    while (g_main_context_iteration(nullptr, FALSE)) {
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}

// Another application with a GTK text field: this test program, started
// with kHelperDir set, runs ClipboardEntryHelper.* and writes "ready" once
// its field has the focus and "text" whenever the field changes.
class TextFieldApp {
 public:
  TextFieldApp(const fs::path& dir, const std::string& selected_text) : dir_(dir) {
    setenv(kHelperDir, dir.c_str(), 1);
    setenv("QV_ENTRY_TEXT", selected_text.c_str(), 1);
    auto pid = platform::process::spawn_detached("/proc/self/exe", {"--gtest_filter=ClipboardEntryHelper.*"});
    unsetenv(kHelperDir);
    unsetenv("QV_ENTRY_TEXT");
    if (!pid) throw std::runtime_error("cannot start the text field");
    pid_ = *pid;
    // No window manager gives the focus on this display.
    auto focus = platform::process::run(
        "timeout", {"20", "xdotool", "search", "--sync", "--name", "qv-text-field", "windowfocus", "--sync"});
    if (!focus || !focus->success()) throw std::runtime_error("the text field could not be focused");
    if (!pump_until([&] { return fs::exists(dir / "ready"); })) throw std::runtime_error("the text field never got the focus");
  }
  ~TextFieldApp() { ::kill(pid_, SIGTERM); }
  std::string text() const { return read(dir_ / "text"); }

 private:
  fs::path dir_;
  pid_t pid_ = -1;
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

TEST(ClipboardEntryHelper, Run) {
  const char* dir = std::getenv(kHelperDir);
  if (!dir) GTEST_SKIP() << "the other application of ClipboardLinux tests";
  ASSERT_TRUE(gtk_init_check(nullptr, nullptr));
  static fs::path out = dir;
  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_title(GTK_WINDOW(window), "qv-text-field");
  GtkWidget* entry = gtk_entry_new();
  gtk_container_add(GTK_CONTAINER(window), entry);
  const char* initial = std::getenv("QV_ENTRY_TEXT");
  gtk_entry_set_text(GTK_ENTRY(entry), initial ? initial : "");
  g_signal_connect(entry, "changed", G_CALLBACK(+[](GtkEditable* e, gpointer) {
                     write_now(out / "text", gtk_entry_get_text(GTK_ENTRY(e)));
                   }),
                   nullptr);
  g_signal_connect(window, "focus-in-event", G_CALLBACK(+[](GtkWidget*, GdkEvent*, gpointer entry) -> gboolean {
                     gtk_widget_grab_focus(GTK_WIDGET(entry));
                     gtk_editable_select_region(GTK_EDITABLE(entry), 0, -1);
                     write_now(out / "ready", "1");
                     return FALSE;
                   }),
                   entry);
  gtk_widget_show_all(window);
  gtk_main();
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
    EXPECT_TRUE(pump_until([&] { return app.text() == text; })) << app.text();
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
