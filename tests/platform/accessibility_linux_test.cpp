// The selected text as the PRIMARY selection that other X clients (xclip,
// a client that never answers) own on a display of the test's own.
#include "src/grammar_monitor.hpp"
#include "platform/accessibility.hpp"
#include "platform/linux/accessibility_linux.hpp"
#include "platform/linux/x_connection.hpp"
#include "base/clock.hpp"
#include "tests/support/fixtures.hpp"
#include "tests/support/x_display.hpp"

#include <gtest/gtest.h>
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <poll.h>

#include <atomic>
#include <fstream>
#include <functional>
#include <memory>
#include <thread>

namespace sel = platform::accessibility::linux_backend;
using qv::testing::XclipOwner;

namespace {

class SelectionLinux : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { qv::testing::XDisplay::shared(); }

  std::filesystem::path write(const std::string& bytes) {
    auto path = dir_ / ("f" + std::to_string(files_++));
    std::ofstream(path, std::ios::binary) << bytes;
    return path;
  }

  qv::testing::TempDir dir_{"qv-primary"};
  int files_ = 0;
};

// An owner that, asked for PRIMARY, destroys the window the request came
// from (X lets any client destroy any window) and answers nothing: the
// reader's next requests on that window fail with BadWindow.
class WindowDestroyingOwner {
 public:
  WindowDestroyingOwner() {
    // Tolerant itself: when the reader's bound runs out first, the reader
    // destroys that window before it does.
    dpy_ = connection_.get();
    if (!dpy_) throw std::runtime_error("no X display");
    Window w = XCreateSimpleWindow(dpy_, DefaultRootWindow(dpy_), 0, 0, 1, 1, 0, 0, 0);
    XSetSelectionOwner(dpy_, XA_PRIMARY, w, CurrentTime);
    XSync(dpy_, False);
    thread_ = std::thread([this] { serve(); });
  }
  ~WindowDestroyingOwner() {
    stop_ = true;
    thread_.join();
  }

 private:
  void serve() {
    while (!stop_) {
      while (XPending(dpy_)) {
        XEvent ev;
        XNextEvent(dpy_, &ev);
        if (ev.type != SelectionRequest) continue;
        XDestroyWindow(dpy_, ev.xselectionrequest.requestor);
        XSync(dpy_, False);
      }
      pollfd p{ConnectionNumber(dpy_), POLLIN, 0};
      ::poll(&p, 1, 20);  // wakes for stop_
    }
  }
  platform::x11::Connection connection_;
  Display* dpy_ = nullptr;
  std::thread thread_;
  std::atomic<bool> stop_{false};
};

}  // namespace

TEST_F(SelectionLinux, TheSelectionOfAnotherClientIsReadAsText) {
  struct Case {
    const char* target;
    std::string owned;
    std::optional<std::string> read;
  };
  const Case cases[] = {
      {"UTF8_STRING", "Ein ausgewählter Satz – mit Zeichen ✓", "Ein ausgewählter Satz – mit Zeichen ✓"},
      {"STRING", "caf\xe9 na\xefve", "café naïve"},  // Latin-1, as STRING is defined
      {"image/png", "\x89PNG\r\n\x1a\n", std::nullopt},  // not text
      {"UTF8_STRING", "kaputt \xff\xfe", std::nullopt},   // not the UTF-8 it claims to be
      {"UTF8_STRING", std::string(300000, 'x'), std::string(300000, 'x')},
      {"UTF8_STRING", std::string(sel::kMaxSelectionBytes + 1, 'y'), std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.target) + " of " + std::to_string(c.owned.size()) + " bytes");
    XclipOwner owner("PRIMARY", c.target, write(c.owned));
    auto read = sel::read_primary(std::chrono::seconds(5));
    ASSERT_TRUE(read) << read.error().message();
    EXPECT_EQ(*read, c.read);
  }
  // And through the element walk the grammar monitor makes.
  XclipOwner owner("PRIMARY", "UTF8_STRING", write("noch einmal"));
  EXPECT_EQ(grammar_monitor::read_selected_text_ax(), std::optional<std::string>("noch einmal"));
}

TEST_F(SelectionLinux, NoOwnerMeansNothingSelected) {
  {
    XclipOwner owner("PRIMARY", "UTF8_STRING", write("weg"));
    owner.stop();
  }
  ASSERT_EQ(qv::testing::selection_owner("PRIMARY"), 0u);
  auto read = sel::read_primary(std::chrono::seconds(5));
  ASSERT_TRUE(read);
  EXPECT_EQ(*read, std::nullopt);
  // To the element walk that is an empty selection, not a failed read.
  EXPECT_EQ(grammar_monitor::read_selected_text_ax(), std::optional<std::string>(""));
}

// The grammar monitor's stability rule over the real read: a poll whose
// selection holds no text the monitor takes (nothing selected, an image,
// too long, not UTF-8) changes nothing, as a rejected text does, so the
// pending text is still sent when seen again; a read that fails (an owner
// that never answers) drops it.
TEST_F(SelectionLinux, APendingSelectionSurvivesPollsWithoutTextAndNotAFailedRead) {
  qv::ManualClock clock;
  std::vector<std::string> sent;
  grammar_monitor::Poller poller({[] { return std::string(grammar_monitor::kAgentMode); },
                                  [] { return grammar_monitor::read_selected_text_ax(); },
                                  [&](const std::string& text) { sent.push_back(text); }},
                                 clock);
  struct Case {
    const char* what;
    std::function<std::shared_ptr<void>()> between;  // what owns PRIMARY at the poll in between
    bool still_pending;
  };
  const Case cases[] = {
      {"no owner", [] { return nullptr; }, true},
      {"an image", [&] { return std::make_shared<XclipOwner>("PRIMARY", "image/png", write("\x89PNG\r\n\x1a\n")); }, true},
      {"more than 1 MiB",
       [&] { return std::make_shared<XclipOwner>("PRIMARY", "UTF8_STRING", write(std::string(sel::kMaxSelectionBytes + 1, 'y'))); },
       true},
      {"not UTF-8", [&] { return std::make_shared<XclipOwner>("PRIMARY", "UTF8_STRING", write("kaputt \xff\xfe")); }, true},
      {"an owner that never answers", [] { return std::make_shared<qv::testing::SilentOwner>("PRIMARY"); }, false},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string text = "A sentence that waits for its check, number " + std::to_string(++n);
    {
      XclipOwner owner("PRIMARY", "UTF8_STRING", write(text));
      poller.poll();  // first seen: pending
    }
    ASSERT_EQ(qv::testing::selection_owner("PRIMARY"), 0u);
    clock.advance(grammar_monitor::kPollPeriod);
    {
      auto owner = c.between();
      poller.poll();
    }
    clock.advance(grammar_monitor::kPollPeriod);
    XclipOwner again("PRIMARY", "UTF8_STRING", write(text));
    sent.clear();
    poller.poll();  // seen again 2 s after it was first seen
    EXPECT_EQ(sent, c.still_pending ? std::vector<std::string>{text} : std::vector<std::string>{});
  }
}

TEST_F(SelectionLinux, AnOwnerThatNeverAnswersEndsTheReadAtItsBound) {
  {
    qv::testing::SilentOwner hung("PRIMARY");
    auto read = sel::read_primary(std::chrono::milliseconds(100));
    ASSERT_FALSE(read);
    EXPECT_EQ(read.error().message(), "The selection's owner did not answer");
  }
  // The reader is fit for the next poll.
  XclipOwner owner("PRIMARY", "UTF8_STRING", write("danach"));
  auto read = sel::read_primary(std::chrono::seconds(5));
  ASSERT_TRUE(read) << read.error().message();
  EXPECT_EQ(*read, std::optional<std::string>("danach"));
}

TEST_F(SelectionLinux, AnOwnerThatDestroysTheReadersWindowEndsOnlyThatRead) {
  // Under Xlib's default handler the BadWindow that follows ends the process.
  {
    WindowDestroyingOwner hostile;
    for (int i = 0; i < 2; ++i) {
      auto read = sel::read_primary(std::chrono::milliseconds(100));
      ASSERT_FALSE(read);
      EXPECT_EQ(read.error().message(), "The selection's owner did not answer");
    }
  }
  XclipOwner owner("PRIMARY", "UTF8_STRING", write("heil geblieben"));
  auto read = sel::read_primary(std::chrono::seconds(5));
  ASSERT_TRUE(read) << read.error().message();
  EXPECT_EQ(*read, std::optional<std::string>("heil geblieben"));
}
