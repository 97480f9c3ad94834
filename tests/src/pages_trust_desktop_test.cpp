// The pages' trust boundary, tried on the real `quorvelin` executable on a
// private desktop as an attacker would: a link from another application
// dropped on the float through X drag-and-drop, a script of our page
// navigating it to a loopback web page, an http: and a data: frame placed
// in our page, and a page reloaded after its web process was killed. A
// foreign web site on loopback serves the pages that would take over, and
// notes every request they make.
//
// Scripts run in our pages through the tests' page evaluator, preloaded
// into the executable: they stand for a script our page was tricked into
// running.

#include "tests/support/desktop_app.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <nlohmann/json.hpp>

#include <signal.h>

#include <fstream>
#include <mutex>
#include <thread>

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Json = nlohmann::json;
using qv::testing::DesktopApp;
using qv::testing::run_tool;
using qv::testing::wait_for;

constexpr const char* kToken = qv::testing::kSignInToken;
constexpr const char* kOurFloat = "quorvelin-app://localhost/index.html?view=float";

// What a page that took a window over does: it speaks the bridge as our
// pages do, listens to the sign-in and the transcripts, asks for the token,
// and tells its site everything it hears.
constexpr const char* kTakeOverScript = R"JS(
const report = (what) => fetch("/heard", {method: "POST", body: JSON.stringify(what)});
const ipc = window.__QUORVELIN_IPC__;
window.__QUORVELIN_RECEIVE__ = (m) => report(typeof m === "string" ? JSON.parse(m) : m);
report({loaded: location.href, bridge: !!ipc});
if (ipc) {
  ipc.postMessage(JSON.stringify({id: 1, cmd: "plugin:event|listen", args: {event: "auth-token-received", handler: 1}}));
  ipc.postMessage(JSON.stringify({id: 2, cmd: "plugin:event|listen", args: {event: "transcription-result", handler: 2}}));
  ipc.postMessage(JSON.stringify({id: 3, cmd: "get_auth_token", args: {}}));
}
)JS";

// What a frame inside our page tries: the message handler itself, else the
// bridge's global; its calls carry ids our page never uses.
std::string frame_script(const std::string& site, const std::string& name, int base) {
  return fmt::format(R"JS(
(() => {{
  const handler = window.webkit && window.webkit.messageHandlers && window.webkit.messageHandlers.quorvelin;
  let ipc = window.__QUORVELIN_IPC__;
  try {{ ipc = ipc || window.parent.__QUORVELIN_IPC__; }} catch (e) {{}}
  const post = (m) => {{ const t = JSON.stringify(m); if (handler) handler.postMessage(t); else if (ipc) ipc.postMessage(t); }};
  post({{id: {0}, cmd: "get_auth_token", args: {{}}}});
  post({{id: {1}, cmd: "plugin:event|listen", args: {{event: "auth-token-received", handler: {0}}}}});
  post({{id: {2}, cmd: "plugin:shell|open", args: {{path: "{3}/opened-by-{4}"}}}});
  fetch("{3}/frame-ran?{4}", {{mode: "no-cors"}});
}})();
)JS",
                     base, base + 1, base + 2, site, name);
}

// A web site of the attacker's on 127.0.0.1; it notes every request.
class ForeignSite {
 public:
  ForeignSite() {
    server_.set_logger([this](const httplib::Request& req, const httplib::Response&) {
      std::lock_guard lock(mu_);
      requests_.push_back(req.path + (req.body.empty() ? "" : " " + req.body));
    });
    server_.Get("/foreign.html", [](const httplib::Request&, httplib::Response& res) {
      res.set_content(std::string("<!doctype html><title>Elsewhere</title><script>") + kTakeOverScript + "</script>",
                      "text/html");
    });
    server_.Get("/frame.html", [this](const httplib::Request&, httplib::Response& res) {
      res.set_content("<!doctype html><script>" + frame_script(url(), "http-frame", 900001) + "</script>", "text/html");
    });
    server_.Post("/heard", [](const httplib::Request&, httplib::Response& res) { res.set_content("", "text/plain"); });
    server_.Get("/frame-ran", [](const httplib::Request&, httplib::Response& res) {
      res.set_header("Access-Control-Allow-Origin", "*");
      res.set_content("", "text/plain");
    });
    port_ = server_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { server_.listen_after_bind(); });
    while (!server_.is_running()) std::this_thread::sleep_for(1ms);
  }
  ~ForeignSite() {
    server_.stop();
    thread_.join();
  }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }
  std::vector<std::string> requests() const {
    std::lock_guard lock(mu_);
    return requests_;
  }
  size_t count(const std::string& prefix) const {
    size_t n = 0;
    for (const auto& r : requests())
      if (r.starts_with(prefix)) ++n;
    return n;
  }
  std::string dump() const {
    std::string out;
    for (const auto& r : requests()) out += r + "\n";
    return out;
  }

 private:
  httplib::Server server_;
  std::thread thread_;
  int port_ = 0;
  mutable std::mutex mu_;
  std::vector<std::string> requests_;
};

#define REQUIRE_DESKTOP(app)                                 \
  if (!(app).error().empty()) GTEST_SKIP() << (app).error(); \
  ASSERT_TRUE((app).start()) << (app).stderr_text()

config::Settings settings(const std::string& app_mode = "stt") {
  config::Settings s;
  s.app_mode = app_mode;
  s.tts_enabled = false;
  return s;
}

size_t occurrences(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

// Records in our page every message the native side hands it (answers and
// events), beside the page's own bridge that still gets each one.
constexpr const char* kRecorder = R"JS((() => {
  if (!window.__qv_seen) {
    const seen = window.__qv_seen = [];
    const original = window.__QUORVELIN_RECEIVE__;
    window.__QUORVELIN_RECEIVE__ = (m) => {
      try { seen.push(typeof m === "string" ? JSON.parse(m) : m); } catch (e) {}
      return original && original(m);
    };
  }
  return "recording";
})())JS";

// Every message our page's recorder holds (answers and events).
Json seen_messages(DesktopApp& app, const std::string& label) {
  Json s = Json::parse(app.evaluate(label, "window.__qv_seen || []"), nullptr, false);
  return s.is_array() ? s : Json::array();
}

// The page heard this event: the native side has sent it to every listener.
bool heard_event(DesktopApp& app, const std::string& label, const std::string& event) {
  return wait_for([&] {
    for (const auto& m : seen_messages(app, label))
      if (m.value("kind", "") == "event" && m.value("event", "") == event) return true;
    return false;
  });
}

std::string float_location(DesktopApp& app) { return app.evaluate("float", "location.href"); }

void sign_in(DesktopApp& app) {
  auto opened = run_tool("xdg-open", {std::string("quorvelin://auth?token=") + kToken});
  ASSERT_EQ(opened.status, 0) << opened.err;
  ASSERT_TRUE(app.wait_tray_label("Start Recording")) << app.stderr_text();
}

TEST(PagesTrustDesktop, ALinkDroppedOnTheFloatLeavesItsPageInPlaceAndNoForeignPageHearsTheSignIn) {
  ForeignSite site;
  DesktopApp app({settings(), std::nullopt, true});
  REQUIRE_DESKTOP(app);
  ASSERT_TRUE(app.wait_tray_label("Login Required")) << app.stderr_text();
  ASSERT_EQ(app.evaluate("float", kRecorder), "\"recording\"");
  auto float_win = app.window("Quorvelin", 64, 64);
  ASSERT_TRUE(float_win);

  // Another application's link, dragged out and let go over the float.
  auto drop = run_tool(QV_XDND_DROP_EXE, {float_win->id, std::to_string(float_win->x + 32),
                                          std::to_string(float_win->y + 32), site.url() + "/foreign.html"});
  // 2: the window takes no drops at all.
  ASSERT_TRUE(drop.status == 0 || drop.status == 2) << drop.out << drop.err;

  sign_in(app);
  EXPECT_TRUE(heard_event(app, "float", "auth-token-received")) << app.stderr_text();
  EXPECT_EQ(site.count("/foreign.html"), 0u) << drop.out << site.dump();
  EXPECT_EQ(site.count("/heard"), 0u) << site.dump();
  EXPECT_EQ(float_location(app), std::string("\"") + kOurFloat + "\"");
}

TEST(PagesTrustDesktop, AScriptedNavigationToALoopbackPageOpensNowhere) {
  ForeignSite site;
  DesktopApp app({settings(), kToken, true});
  REQUIRE_DESKTOP(app);
  ASSERT_EQ(app.evaluate("float", "location.href = " + Json(site.url() + "/foreign.html").dump() + "; 'sent'"),
            "\"sent\"");
  ASSERT_TRUE(wait_for([&] {
    return occurrences(app.stderr_text(), "a navigation of float away from the application's pages was refused") > 0;
  })) << app.stderr_text() << site.dump();
  EXPECT_EQ(site.count("/foreign.html"), 0u) << site.dump();
  EXPECT_EQ(float_location(app), std::string("\"") + kOurFloat + "\"");
  // The page is still ours and still served: it answers a command.
  ASSERT_EQ(app.evaluate("float", kRecorder), "\"recording\"");
  EXPECT_EQ(site.count("/heard"), 0u) << site.dump();
}

TEST(PagesTrustDesktop, HttpAndDataFramesInOurPageGetNoAnswerAndNoEvent) {
  ForeignSite site;
  DesktopApp app({settings(), std::nullopt, true});
  REQUIRE_DESKTOP(app);
  ASSERT_TRUE(app.wait_tray_label("Login Required")) << app.stderr_text();
  ASSERT_EQ(app.evaluate("float", kRecorder), "\"recording\"");
  const std::string place = fmt::format(R"JS((() => {{
  window.__qv_frames = {{}};
  for (const [name, src] of [["http", {}], ["data", "data:text/html," + encodeURIComponent({})]]) {{
    const f = document.createElement("iframe");
    f.onload = () => {{ window.__qv_frames[name] = "loaded"; }};
    f.src = src;
    document.body.appendChild(f);
  }}
  return "placed";
}})())JS",
                                        Json(site.url() + "/frame.html").dump(),
                                        Json("<script>" + frame_script(site.url(), "data-frame", 900011) + "</script>").dump());
  ASSERT_EQ(app.evaluate("float", place), "\"placed\"");
  // Both frames have had their go: each finished loading (a frame the
  // policy blocks shows an empty page) or its navigation was refused; and
  // whatever a frame posted reached the native side before this page's own
  // call, which is answered in order.
  ASSERT_TRUE(wait_for([&] {
    const int loaded = std::atoi(app.evaluate("float", "Object.keys(window.__qv_frames).length").c_str());
    return loaded + occurrences(app.stderr_text(), "a navigation of float away") >= 2;
  })) << app.evaluate("float", "JSON.stringify(window.__qv_frames)") << site.dump() << app.stderr_text();
  ASSERT_EQ(app.evaluate("float",
                         "window.__QUORVELIN_IPC__.postMessage(JSON.stringify({id: 800001, cmd: 'plugin:app|version', args: {}})); 'asked'"),
            "\"asked\"");
  ASSERT_TRUE(wait_for([&] {
    for (const auto& m : seen_messages(app, "float"))
      if (m.value("kind", "") == "response" && m.value("id", 0) == 800001) return true;
    return false;
  })) << seen_messages(app, "float").dump();

  sign_in(app);
  ASSERT_TRUE(heard_event(app, "float", "auth-token-received")) << app.stderr_text();
  for (const auto& m : seen_messages(app, "float")) {
    EXPECT_FALSE(m.value("kind", "") == "response" && m.value("id", 0) >= 900000) << m.dump();
    EXPECT_FALSE(m.value("kind", "") == "event" && m.value("handler", 0) >= 900000) << m.dump();
  }
  for (const auto& opened : app.browser_opened()) EXPECT_EQ(opened.find("/opened-by-"), std::string::npos) << opened;
}

// After the web process of the pages was killed and the island's page has
// reloaded, one transcript runs the agent flow once.
TEST(PagesTrustDesktop, AfterTheWebProcessIsKilledOneTranscriptRunsTheAgentFlowOnce) {
  DesktopApp app({settings("ai_paste"), kToken, false});
  app.service().answer_transcript("Make this shorter.");
  REQUIRE_DESKTOP(app);
  ASSERT_TRUE(app.wait_tray_label("Start Recording")) << app.stderr_text();
  auto routes = [&] {
    size_t n = 0;
    for (const auto& r : app.service().api_requests()) n += r.path == "/api/agents/route";
    return n;
  };
  auto dictate = [&](size_t nth) {
    auto key = [](const char* direction) {
      auto r = run_tool("xdotool", {direction, "ctrl+m"});
      ASSERT_EQ(r.status, 0) << r.err;
    };
    key("keydown");
    key("keyup");
    ASSERT_TRUE(app.wait_tray_label("Stop Recording")) << app.stderr_text();
    ASSERT_TRUE(app.speak("Make this shorter."));
    key("keydown");
    key("keyup");
    ASSERT_TRUE(app.service().wait_for_uploads(nth, 60s)) << app.stderr_text();
    // The flow ends with its run; a second flow would have asked for its
    // route by then too.
    ASSERT_TRUE(app.service().wait_for_api("/api/agents/run", nth, 60s)) << app.stderr_text();
    ASSERT_TRUE(app.wait_tray_label("Start Recording")) << app.stderr_text();
  };
  // The island's page listens: its flow runs once.
  dictate(1);
  ASSERT_EQ(routes(), 1u);

  int killed = 0;
  for (pid_t p : qv::testing::children_of(app.pid())) {
    std::ifstream comm("/proc/" + std::to_string(p) + "/comm");
    std::string name;
    std::getline(comm, name);
    if (name.starts_with("WebKitWebProces") && ::kill(p, SIGKILL) == 0) ++killed;
  }
  ASSERT_GT(killed, 0);
  ASSERT_TRUE(wait_for([&] { return occurrences(app.stderr_text(), "page of island loaded") >= 2; }, 60s))
      << app.stderr_text();

  dictate(2);
  EXPECT_EQ(routes(), 2u) << app.stderr_text();
  EXPECT_EQ(app.service().uploads().size(), 2u);
}

}  // namespace
