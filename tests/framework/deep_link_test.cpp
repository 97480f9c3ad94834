#include "framework/deep_link.hpp"
#include "platform/process.hpp"
#include "tests/support/test_app.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <mutex>
#include <thread>

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

namespace {

namespace fs = std::filesystem;
using qv::testing::TestApp;

constexpr const char* app_id = "com.quorvelin.test";

// Second-instance helper: this binary started with QV_DEEP_LINK_DIR set
// behaves like the application's main(): claim, then exit 0 when handed
// over, 3 when it became the first instance, 4 on an error, 5 (saying why)
// when another instance runs but did not take its URLs.
const int deep_link_helper = [] {
  const char* dir = std::getenv("QV_DEEP_LINK_DIR");
  if (!dir) return 0;
  std::vector<std::string> args;
  {
    std::ifstream in("/proc/self/cmdline", std::ios::binary);
    for (std::string a; std::getline(in, a, '\0');) args.push_back(a);
  }
  std::vector<const char*> argv;
  for (auto& a : args) argv.push_back(a.c_str());
  fw::SingleInstanceOptions o;
  o.app_id = app_id;
  o.schemes = {"quorvelin"};
  o.runtime_dir = dir;
  if (const char* t = std::getenv("QV_DEEP_LINK_TIMEOUT_MS")) o.timeout = std::chrono::milliseconds(std::atoi(t));
  auto si = fw::claim_single_instance(o, int(argv.size()), argv.data());
  if (!si) {
    std::fprintf(stderr, "%s\n", si.error().message().c_str());
    std::_Exit(4);
  }
  if (si->not_delivered) {
    std::fprintf(stderr, "%s\n", si->not_delivered->c_str());
    std::_Exit(5);
  }
  std::_Exit(si->handed_over ? 0 : 3);
}();

// Runs the helper as a real second process with these URL arguments.
platform::process::Output second_instance(const fs::path& dir, const std::vector<std::string>& args,
                                          int timeout_ms = 5000) {
  setenv("QV_DEEP_LINK_DIR", dir.c_str(), 1);
  setenv("QV_DEEP_LINK_TIMEOUT_MS", std::to_string(timeout_ms).c_str(), 1);
  auto out = platform::process::run("/proc/self/exe", args);
  unsetenv("QV_DEEP_LINK_DIR");
  unsetenv("QV_DEEP_LINK_TIMEOUT_MS");
  if (!out) throw std::runtime_error(out.error().message);
  return *out;
}

class DeepLinkTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/qv-deeplink-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override {
    app_.reset();
    fs::remove_all(dir_);
  }

  fw::SingleInstanceOptions options() const {
    fw::SingleInstanceOptions o;
    o.app_id = app_id;
    o.schemes = {"quorvelin"};
    o.runtime_dir = dir_;
    return o;
  }

  fw::SingleInstance claim(std::vector<std::string> args, fw::SingleInstanceOptions o) {
    args.insert(args.begin(), "quorvelin");
    std::vector<const char*> argv;
    for (auto& a : args) argv.push_back(a.c_str());
    auto si = fw::claim_single_instance(o, int(argv.size()), argv.data());
    if (!si) throw std::runtime_error(si.error().message());
    return *si;
  }

  // The first instance: the application with the component, whose set-up
  // routine listens for deep links as the real one does.
  void start_app(std::shared_ptr<fw::DeepLinkListener> listener) {
    fw::Context c = qv::testing::minimal_context();
    c.plugins["deep-link"] = {{"desktop", {{"schemes", {"quorvelin"}}}}};
    c.permissions["plugin:deep-link|get_current"] = {fw::GrantEntry{true, {"*"}, {}}};
    app_ = std::make_unique<TestApp>(
        [&](fw::Builder& b) {
          b.plugin(std::make_unique<fw::DeepLinkComponent>(listener));
          b.setup([this](fw::AppHandle app) -> qv::Result<void> {
            // The host, not the handle: a listener holding the handle would
            // keep the application object alive in a cycle.
            fw::Host* host = &app.host();
            app.listen(std::string(fw::deep_link_event), [this, host](const fw::Event& e) {
              std::lock_guard l(mu_);
              received_.push_back({e.payload, host->on_main_thread()});
              cv_.notify_all();
            });
            return {};
          });
        },
        c);
  }

  bool wait_received(std::size_t n) {
    std::unique_lock l(mu_);
    return cv_.wait_for(l, std::chrono::seconds(10), [&] { return received_.size() >= n; });
  }
  std::vector<std::pair<fw::Json, bool>> received() {
    std::lock_guard l(mu_);
    return received_;
  }

  fs::path dir_;
  std::unique_ptr<TestApp> app_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::pair<fw::Json, bool>> received_;
};

TEST_F(DeepLinkTest, SecondProcessHandsItsUrlsToTheFirstAndExits) {
  auto first = claim({"quorvelin://auth?token=first", "--minimized"}, options());
  ASSERT_FALSE(first.handed_over);
  ASSERT_TRUE(first.listener);
  start_app(first.listener);
  // Our own command line's URL arrives after set-up has started listening.
  ASSERT_TRUE(wait_received(1));
  EXPECT_EQ(received()[0].first, fw::Json::array({"quorvelin://auth?token=first"}));

  auto second = second_instance(dir_, {"quorvelin://auth?token=abc", "https://evil.test/", "QuorVelin://auth?token=x&y"});
  EXPECT_EQ(second.exit_code, 0) << second.stderr_bytes;
  ASSERT_TRUE(wait_received(2));
  auto got = received();
  // Only our scheme's URLs, in order, delivered on the main thread.
  EXPECT_EQ(got[1].first, fw::Json::array({"quorvelin://auth?token=abc", "QuorVelin://auth?token=x&y"}));
  EXPECT_TRUE(got[0].second && got[1].second);

  auto current = app_->page_invoke("float", "plugin:deep-link|get_current");
  ASSERT_TRUE(current["ok"].get<bool>()) << current.dump();
  EXPECT_EQ(current["value"], got[1].first);
}

TEST_F(DeepLinkTest, UrlsOfOtherSchemesAreIgnored) {
  auto first = claim({}, options());
  start_app(first.listener);
  auto current = app_->page_invoke("float", "plugin:deep-link|get_current");
  EXPECT_TRUE(current["value"].is_null());

  // The second start still hands over (and exits), but nothing is announced.
  auto other = second_instance(dir_, {"https://example.test/?x=quorvelin://", "mailto:a@b.test", "quorvelin"});
  EXPECT_EQ(other.exit_code, 0) << other.stderr_bytes;
  auto ours = second_instance(dir_, {"quorvelin://auth?token=t"});
  EXPECT_EQ(ours.exit_code, 0) << ours.stderr_bytes;
  ASSERT_TRUE(wait_received(1));
  auto got = received();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].first, fw::Json::array({"quorvelin://auth?token=t"}));
}

TEST_F(DeepLinkTest, PeersOfAnotherUserAreRefused) {
  // The listener is told to accept only some other uid, so our own helper
  // process stands in for another user's: it is refused on the real path.
  auto o = options();
  o.accepted_uid = geteuid() + 1;
  auto first = claim({}, o);
  start_app(first.listener);
  auto second = second_instance(dir_, {"quorvelin://auth?token=stolen"}, 300);
  EXPECT_EQ(second.exit_code, 5);
  EXPECT_EQ(second.stderr_bytes, "the links given to this start did not reach it: it did not take them within 300 ms\n");
  app_->host().flush();
  EXPECT_TRUE(received().empty());
}

TEST(DeepLinkPeer, CheckComparesThePeersUid) {
  int sv[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
  EXPECT_TRUE(fw::check_peer_uid(sv[0], geteuid()));
  auto other = fw::check_peer_uid(sv[0], geteuid() + 1);
  ASSERT_FALSE(other);
  EXPECT_NE(other.error().message().find("not as user"), std::string::npos);
  close(sv[0]);
  close(sv[1]);
}

// A hand-over message whose head announces `len` bytes of body.
std::string frame(const std::string& body, uint32_t len) {
  std::string out = "QVDL";
  for (int s = 24; s >= 0; s -= 8) out.push_back(char(len >> s));
  return out + body;
}
std::string frame(const std::string& body) { return frame(body, uint32_t(body.size())); }

TEST_F(DeepLinkTest, MalformedOrOversizedMessagesAreRefused) {
  auto first = claim({}, options());
  start_app(first.listener);
  auto exchange = [&](const std::string& bytes) -> int {
    int fd = socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strcpy(addr.sun_path, first.listener->socket_path().c_str());
    if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) return -2;
    (void)!write(fd, bytes.data(), bytes.size());
    shutdown(fd, SHUT_WR);
    unsigned char answer = 9;
    int r = read(fd, &answer, 1) == 1 ? answer : -1;
    close(fd);
    return r;
  };
  std::string too_many = "[";
  for (std::size_t i = 0; i <= fw::deep_link_max_urls; ++i) too_many += std::string(i ? "," : "") + "\"quorvelin://x\"";
  too_many += "]";
  const std::vector<std::string> bad = {
      "GET / HTTP/1.1\r\n\r\n",
      frame("{\"urls\":[]}", 11),
      frame("[1,2]", 5),
      frame("[\"quorvelin://x\"", 16),
      frame("", uint32_t(fw::deep_link_max_message + 1)),
      frame(too_many, uint32_t(too_many.size())),
      frame("[\"quorvelin://short\"]", 100),  // says more than it sends
  };
  for (const auto& b : bad) EXPECT_EQ(exchange(b), 0) << b.substr(0, 40);
  // A well-formed message on the same socket is taken.
  const std::string good = "[\"quorvelin://auth?token=ok\"]";
  EXPECT_EQ(exchange(frame(good, uint32_t(good.size()))), 1);
  ASSERT_TRUE(wait_received(1));
  EXPECT_EQ(received().size(), 1u);
}

// Connects to the listener at `path`; -1 when that fails.
int connect_to(const fs::path& path) {
  int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strcpy(addr.sun_path, path.c_str());
  if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

TEST_F(DeepLinkTest, APeerThatTricklesItsMessageDoesNotHoldTheListener) {
  auto first = claim({}, options());
  start_app(first.listener);
  // A header promising a long body, then one byte now and then, for as long
  // as the listener keeps the connection: each byte comes well within any
  // per-read timeout, so only a limit on the whole message ends it.
  int fd = connect_to(first.listener->socket_path());
  ASSERT_GE(fd, 0);
  std::atomic<bool> stop{false};
  std::thread trickler([&] {
    const char head[] = {'Q', 'V', 'D', 'L', 0, 0, char(0xea), 0x60};
    if (send(fd, head, sizeof head, MSG_NOSIGNAL) != ssize_t(sizeof head)) return;
    while (!stop.load() && send(fd, " ", 1, MSG_NOSIGNAL) == 1) std::this_thread::sleep_for(std::chrono::milliseconds(200));
  });
  // A real second start, with its usual patience, still gets through.
  auto second = second_instance(dir_, {"quorvelin://auth?token=t"});
  stop = true;
  trickler.join();
  close(fd);
  EXPECT_EQ(second.exit_code, 0) << second.stderr_bytes;
  ASSERT_TRUE(wait_received(1));
  EXPECT_EQ(received()[0].first, fw::Json::array({"quorvelin://auth?token=t"}));
}

TEST_F(DeepLinkTest, MoreUrlsThanOneHandOverCarriesAreRefusedAtOnce) {
  auto first = claim({}, options());
  start_app(first.listener);
  std::vector<std::string> args;
  for (std::size_t i = 0; i <= fw::deep_link_max_urls; ++i) args.push_back("quorvelin://auth?token=" + std::to_string(i));
  auto second = second_instance(dir_, args);
  EXPECT_EQ(second.exit_code, 5);
  EXPECT_EQ(second.stderr_bytes, "the links given to this start did not reach it: 65 links are more than the 64 one "
                                 "hand-over carries\n");
  app_->host().flush();
  EXPECT_TRUE(received().empty());
}

TEST_F(DeepLinkTest, TheLastReferenceMayGoOnTheListenersOwnThread) {
  // A receiver that outlives everything else drops the listener from
  // inside a hand-over: that must end the listener, not the process.
  auto first = claim({}, options());
  auto holder = std::move(first.listener);
  std::atomic<bool> called{false};
  holder->set_receiver([&holder, &called](std::vector<std::string>) {
    called = true;
    holder.reset();
    return true;
  });
  auto second = claim({"quorvelin://auth?token=t"}, options());
  EXPECT_TRUE(second.handed_over);
  EXPECT_TRUE(called.load());
  // Its lock goes with its thread: the next start becomes the first instance.
  auto next = claim({}, options());
  EXPECT_FALSE(next.handed_over);
  EXPECT_TRUE(next.listener);
}

TEST_F(DeepLinkTest, AStaleSocketOfADeadInstanceIsReplaced) {
  // A dead instance left its socket behind; its lock died with it.
  fs::path d = fw::single_instance_dir(app_id, dir_);
  ASSERT_EQ(mkdir(d.c_str(), 0700), 0);
  int fd = socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strcpy(addr.sun_path, (d / "deep-link.sock").c_str());
  ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  close(fd);

  auto first = claim({}, options());
  ASSERT_FALSE(first.handed_over);
  start_app(first.listener);
  auto second = second_instance(dir_, {"quorvelin://auth?token=t"});
  EXPECT_EQ(second.exit_code, 0) << second.stderr_bytes;
  EXPECT_TRUE(wait_received(1));
}

TEST_F(DeepLinkTest, AnEndingInstanceRefusesSoTheNextOneTakesOver) {
  // A start with a link and one without (a restart, the user starting the
  // application again): neither may hand itself to an instance on its way
  // out, or nothing would be left running.
  const std::vector<std::vector<std::string>> starts = {{"quorvelin://auth?token=t"}, {}};
  for (const auto& args : starts) {
    SCOPED_TRACE(args.empty() ? "without links" : "with a link");
    auto first = claim({}, options());
    start_app(first.listener);
    app_->stop(0);
    // Loop ended, listener still there (as in the moment after a restart
    // began): the hand-over is refused rather than lost.
    auto during = second_instance(dir_, args, 300);
    EXPECT_EQ(during.exit_code, 5) << during.stderr_bytes;
    app_.reset();
    first.listener.reset();
    // Gone: the next start becomes the first instance.
    auto after = second_instance(dir_, args);
    EXPECT_EQ(after.exit_code, 3) << after.stderr_bytes;
  }
}

TEST_F(DeepLinkTest, TheSocketDirectoryMustBePrivate) {
  fs::path d = fw::single_instance_dir(app_id, dir_);
  ASSERT_EQ(mkdir(d.c_str(), 0755), 0);
  chmod(d.c_str(), 0755);
  auto o = options();
  const char* argv[] = {"quorvelin", "quorvelin://auth?token=t"};
  auto si = fw::claim_single_instance(o, 2, argv);
  ASSERT_FALSE(si);
  EXPECT_EQ(si.error().message(), d.string() + " is not a directory private to this user");

  // A symlink to a private directory is not taken either.
  fs::remove(d);
  fs::create_directory(dir_ / "elsewhere");
  chmod((dir_ / "elsewhere").c_str(), 0700);
  fs::create_directory_symlink(dir_ / "elsewhere", d);
  EXPECT_FALSE(fw::claim_single_instance(o, 2, argv));

  // The directory we make ourselves is owner-only, and so is the socket.
  fs::remove(d);
  auto ok = fw::claim_single_instance(o, 2, argv);
  ASSERT_TRUE(ok) << ok.error().message();
  struct stat st{};
  ASSERT_EQ(lstat(d.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  ASSERT_EQ(lstat(ok->listener->socket_path().c_str(), &st), 0);
  EXPECT_TRUE(S_ISSOCK(st.st_mode));
  EXPECT_EQ(st.st_mode & 0077, 0u);
}

TEST(DeepLinkUrls, OnlyUrlsOfTheSchemesAreTaken) {
  const std::vector<std::string> schemes = {"quorvelin"};
  struct Case {
    std::string url;
    bool taken;
  };
  const std::vector<Case> cases = {
      {"quorvelin://auth?token=abc", true},
      {"QUORVELIN://auth", true},
      {"quorvelin:x", true},
      {" \tquorvelin://auth\n", true},  // blanks around a URL are not part of it
      {"quorvelin", false},
      {"quorvelin:", false},
      {"quorvelinx://auth", false},
      {"https://quorvelin.test", false},
      {"--quorvelin://auth", false},
  };
  for (const auto& c : cases) EXPECT_EQ(fw::is_deep_link_url(c.url, schemes), c.taken) << c.url;
}

TEST(DeepLinkUrls, ALinkThatCannotBeAUrlIsRefusedWithItsReasonOnly) {
  const std::string p = "quorvelin://auth?token=SECRET";
  const std::string blank = "a link holds a blank or a control character";
  const std::pair<std::string, std::optional<std::string>> cases[] = {
      {p, std::nullopt},
      {" " + p + "\t", std::nullopt},
      {p + "\xC3\xA9", std::nullopt},  // UTF-8 beyond ASCII is text
      {p + std::string(fw::deep_link_max_url - p.size(), 'a'), std::nullopt},
      {p + std::string(fw::deep_link_max_url - p.size() + 1, 'a'),
       "a link of 8193 bytes is longer than the 8 KiB a link may have"},
      {"quorvelin://auth?token=SECRET a", blank},
      {"quorvelin://auth?token=SECRET\ta", blank},
      {"quorvelin://auth?token=SECRET\na", blank},
      {"quorvelin://auth?token=SECRET\x7f", blank},
      {"quorvelin://auth?token=SECRET\xFF", "a link holds a byte that is not UTF-8"},
      {"quorvelin://auth?token=SECRET\xED\xA0\x80", "a link holds a byte that is not UTF-8"},  // a surrogate
  };
  for (const auto& [url, why] : cases) EXPECT_EQ(fw::deep_link_refusal(url), why) << url;

  const std::vector<std::string> schemes = {"quorvelin"};
  const std::vector<std::string> args = {"--minimized", p, "https://a b/", " quorvelin://other\n"};
  auto kept = fw::deep_link_urls(args, schemes);
  EXPECT_EQ(kept.urls, (std::vector<std::string>{p, "quorvelin://other"}));
  EXPECT_EQ(kept.refused, std::nullopt);
  // One refused link of ours voids the others.
  auto voided = fw::deep_link_urls(std::vector<std::string>{p, "quorvelin://x y", "quorvelin://z"}, schemes);
  EXPECT_TRUE(voided.urls.empty());
  EXPECT_EQ(voided.refused, blank);
}

TEST_F(DeepLinkTest, AStartWhoseLinksAreRefusedHandsNoneOver) {
  auto first = claim({}, options());
  start_app(first.listener);
  auto second = second_instance(dir_, {"quorvelin://auth?token=ok", "quorvelin://auth?token=SE\x01CRET"});
  EXPECT_EQ(second.exit_code, 5);
  EXPECT_EQ(second.stderr_bytes,
            "the links given to this start did not reach it: a link holds a blank or a control character\n");

  // A peer that sends them anyway is answered, and nothing is announced.
  testing::internal::CaptureStderr();
  int fd = connect_to(first.listener->socket_path());
  ASSERT_GE(fd, 0);
  const std::string msg = frame(R"(["quorvelin://auth?token=ok","quorvelin://auth?token=SECRET x"])");
  ASSERT_EQ(send(fd, msg.data(), msg.size(), MSG_NOSIGNAL), ssize_t(msg.size()));
  unsigned char answer = 9;
  EXPECT_EQ(read(fd, &answer, 1), 1);
  close(fd);
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(answer, 1);
  EXPECT_EQ(err, "deep link refused: a link holds a blank or a control character\n");

  // The first instance's own refused links are said so and dropped.
  app_.reset();
  first.listener.reset();
  testing::internal::CaptureStderr();
  auto again = claim({"quorvelin://auth?token=SECRET\xFF"}, options());
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "deep link refused: a link holds a byte that is not UTF-8\n");
  start_app(again.listener);
  auto later = second_instance(dir_, {"quorvelin://auth?token=next"});
  EXPECT_EQ(later.exit_code, 0) << later.stderr_bytes;
  ASSERT_TRUE(wait_received(1));
  EXPECT_EQ(received()[0].first, fw::Json::array({"quorvelin://auth?token=next"}));
}

TEST_F(DeepLinkTest, ARunningInstanceThatDoesNotAnswerIsNotJoinedByASecond) {
  auto first = claim({}, options());
  start_app(first.listener);
  // Its main thread is held (the keychain may hold it for seconds).
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  ASSERT_TRUE(app_->handle().run_on_main_thread([released] { released.wait(); }));
  auto second = second_instance(dir_, {"quorvelin://auth?token=t"}, 300);
  EXPECT_EQ(second.exit_code, 5);
  EXPECT_EQ(second.stderr_bytes, "the links given to this start did not reach it: it did not take them within 300 ms\n");
  // While its listener waits for that main thread, a start without links
  // gets no answer either, and says so.
  auto bare = second_instance(dir_, {}, 300);
  EXPECT_EQ(bare.exit_code, 5);
  EXPECT_EQ(bare.stderr_bytes, "it did not answer within 300 ms\n");
  release.set_value();
  // Once free, it takes the link it was waiting with.
  ASSERT_TRUE(wait_received(1));
  EXPECT_EQ(received()[0].first, fw::Json::array({"quorvelin://auth?token=t"}));
}

TEST(DeepLinkComponentConfig, SchemesComeFromTheSettingOrTheContext) {
  struct Case {
    fw::Json config;
    std::vector<std::string> schemes;  // empty: init fails
  };
  const std::vector<Case> cases = {
      {{{"desktop", {{"schemes", {"quorvelin", "Other+x"}}}}}, {"quorvelin", "other+x"}},
      {{{"schemes", {"abc"}}}, {"abc"}},
      {nullptr, {"fromcontext"}},
      {{{"desktop", {{"schemes", {"bad scheme"}}}}}, {}},
      {{{"desktop", {{"schemes", "quorvelin"}}}}, {}},
      {{{"schemes", {1}}}, {}},
      {"quorvelin", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.config.dump());
    fw::Context ctx = qv::testing::minimal_context();
    ctx.deep_link_schemes = {"fromcontext"};
    if (!c.config.is_null()) ctx.plugins["deep-link"] = c.config;
    fw::Builder b;
    b.plugin(std::make_unique<fw::DeepLinkComponent>());
    auto app = b.build(ctx, std::make_unique<fw::HeadlessHost>());
    if (c.schemes.empty()) {
      EXPECT_FALSE(app);
      continue;
    }
    ASSERT_TRUE(app) << app.error().message();
    auto* dl = static_cast<fw::DeepLinkComponent*>(app->handle().component("deep-link"));
    EXPECT_EQ(dl->schemes(), c.schemes);
  }
}

}  // namespace
