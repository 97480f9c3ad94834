// The desktop host under a private Xvfb desktop: real GTK windows with
// WebKit pages served from the asset table, the bridge both ways, events in
// order to every page, the permission table applied to a real page, the
// global shortcut pressed with xdotool, and the tray's menu read and
// clicked over D-Bus as a panel would.

#include "base/diag.hpp"
#include "framework/app.hpp"
#include "framework/global_shortcut.hpp"
#include "framework/hosts/gtk/gtk_host.hpp"
#include "framework/process_component.hpp"
#include "platform/hotkey_parse.hpp"
#include "tests/support/desktop_session.hpp"
#include "tests/support/gtk_app.hpp"
#include "tests/support/status_notifier.hpp"
#include "tests/support/test_app.hpp"

#include <brotli/encode.h>
#include <gio/gio.h>
#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <spawn.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <condition_variable>
#include <deque>
#include <functional>
#include <fstream>
#include <future>
#include <mutex>
#include <thread>

#include <X11/Xlib.h>
#include <X11/keysym.h>

extern char** environ;

namespace {

using namespace std::chrono_literals;
using qv::testing::DesktopSession;
using qv::testing::wait_for;

// ---- a context with test pages beside the embedded ones ----

std::deque<std::string> g_keys;
std::deque<std::vector<uint8_t>> g_streams;

void add_asset(fw::Context& c, std::string key, const std::string& plain) {
  std::vector<uint8_t> out(BrotliEncoderMaxCompressedSize(plain.size()) + 64);
  size_t n = out.size();
  ASSERT_TRUE(BrotliEncoderCompress(5, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_GENERIC, plain.size(),
                                    reinterpret_cast<const uint8_t*>(plain.data()), &n, out.data()));
  out.resize(n);
  g_keys.push_back(std::move(key));
  g_streams.push_back(std::move(out));
  c.assets.assets.push_back(fw::EmbeddedAsset{g_keys.back(), g_streams.back(), plain.size()});
}

// A page that speaks the bridge by hand: it reports itself, echoes every
// event it hears, and tries a framework command the table does not grant.
// Its script is a file of its own, as our pages' policy wants.
const char* kProbePage = R"HTML(<!doctype html><html><head><meta charset="utf-8">
<style>html,body{margin:0;background:transparent}
#dot{width:48px;height:48px;margin:8px;border-radius:50%;background:#ff0000}</style></head>
<body><div id="dot"></div><script src="/probe.js"></script></body></html>)HTML";

// What probe.js and the test frames share: calls through the bridge.
const char* kCall = R"JS(
const ipc = window.__QUORVELIN_IPC__;
let next = 1; const waiting = new Map();
function call(cmd, args) {
  const id = next++;
  return new Promise((resolve, reject) => {
    waiting.set(id, {resolve, reject});
    ipc.postMessage(JSON.stringify({id, cmd, args}));
  });
}
)JS";

const char* kProbeScript = R"JS(
window.__QUORVELIN_RECEIVE__ = (m) => {
  if (typeof m === "string") m = JSON.parse(m);
  if (m.kind === "response") {
    const w = waiting.get(m.id); waiting.delete(m.id);
    if (w) (m.ok ? w.resolve(m.value) : w.reject(m.error));
  } else if (m.kind === "event") {
    call("echo", {event: m.event, payload: m.payload});
  }
};
(async () => {
  await call("plugin:event|listen", {event: "ping", handler: 1});
  const css = await fetch("/probe.css").then(r => r.headers.get("content-type"), e => "failed");
  const missing = await fetch("/missing.js").then(r => "served " + r.status, e => "refused");
  const answer = await call("hello", {view: new URLSearchParams(location.search).get("view"),
                                      origin: location.origin, label: ipc.label, css, missing});
  const resize = await call("plugin:window|set_size", {size: {width: 300, height: 300}})
      .then(() => "admitted", e => "refused: " + e);
  await call("done", {answer, resize});
})();
)JS";

fw::Context probe_context() {
  fw::Context c = fw::generate_context();
  add_asset(c, "/probe.html", kProbePage);
  add_asset(c, "/probe.js", std::string(kCall) + kProbeScript);
  add_asset(c, "/probe.css", "body{}");
  for (auto& w : c.windows) w.url = "probe.html?view=" + w.label;
  return c;
}

// The application on the gtk host: tests/support/gtk_app.hpp.
using qv::testing::Call;
using qv::testing::GtkApp;

// One desktop per test program: GTK and WebKit are set up once per process
// (CTest runs every test in a process of its own).
std::unique_ptr<DesktopSession> g_desktop;
DesktopSession& desktop(DesktopSession::Options options = {}) {
  if (!g_desktop) g_desktop = std::make_unique<DesktopSession>(options);
  return *g_desktop;
}

#define REQUIRE_DESKTOP(...)                                                             \
  if (!desktop(__VA_ARGS__).error().empty()) GTEST_SKIP() << desktop().error(); \
  static_assert(true)

// Evaluates a script in a window's page and returns its value as JSON text.
std::string evaluate(GtkApp& app, const std::string& label, const std::string& script) {
  return qv::testing::evaluate_in_page(app.host(), [&](std::function<void()> task) { app.on_main(std::move(task)); },
                                       label, script);
}

// ---- pages and the bridge ----

TEST(GtkPages, AProbePageRoundTripsThroughWebKitAndTheTableRefusesItsResize) {
  REQUIRE_DESKTOP();
  GtkApp app(probe_context());
  ASSERT_EQ(app.failure(), "");
  // The float is shown and the island hidden; both pages load.
  ASSERT_TRUE(app.wait_calls("done", 2)) << app.calls().size() << " calls";

  for (const auto& label : {"float", "island"}) {
    SCOPED_TRACE(label);
    std::vector<Call> hello, done;
    for (const auto& c : app.calls("hello"))
      if (c.webview == label) hello.push_back(c);
    for (const auto& c : app.calls("done"))
      if (c.webview == label) done.push_back(c);
    ASSERT_EQ(hello.size(), 1u);
    ASSERT_EQ(done.size(), 1u);
    const auto& a = hello[0].args;
    EXPECT_EQ(a["view"], label);  // the page address's query reaches the page
    EXPECT_EQ(a["label"], label);
    EXPECT_EQ(a["origin"], "quorvelin-app://localhost");
    EXPECT_EQ(a["css"], "text/css");
    EXPECT_EQ(a["missing"], "refused");
    // The answer of "hello" reached the page and came back in "done".
    EXPECT_EQ(done[0].args["answer"], (fw::Json{{"answered", "hello"}}));
    // A framework command the window is not granted fails on the page.
    const std::string resize = done[0].args["resize"];
    EXPECT_TRUE(resize.starts_with("refused: ")) << resize;
  }
  auto size = app.on_main([&] { return app.host().inner_size("float"); });
  ASSERT_TRUE(size);
  EXPECT_EQ(size->width, 64u);
  EXPECT_EQ(size->height, 64u);
  EXPECT_EQ(app.stop(0), 0);
}

TEST(GtkPages, EventsReachEveryPageInEmissionOrderHiddenOnesIncluded) {
  REQUIRE_DESKTOP();
  GtkApp app(probe_context());
  ASSERT_EQ(app.failure(), "");
  // A third window created on demand, like the main panel.
  auto made = app.on_main([&] {
    fw::WindowConfig main;
    main.label = "main";
    main.url = "probe.html?view=main";
    main.title = "Quorvelin";
    main.width = 320;
    main.height = 480;
    return app.handle().create_window(main).has_value();
  });
  ASSERT_TRUE(made);
  ASSERT_TRUE(app.wait_calls("done", 3));

  constexpr int kEvents = 40;
  // Emitted from another thread, as the audio callback and the runtime do.
  std::thread emitter([&] {
    for (int i = 0; i < kEvents; ++i) ASSERT_TRUE(app.handle().emit("ping", i));
  });
  emitter.join();
  ASSERT_TRUE(app.wait_calls("echo", 3 * kEvents)) << app.calls("echo").size();
  std::map<std::string, std::vector<int>> seen;
  for (const auto& c : app.calls("echo")) seen[c.webview].push_back(c.args["payload"].get<int>());
  std::vector<int> want(kEvents);
  for (int i = 0; i < kEvents; ++i) want[i] = i;
  for (const auto& label : {"float", "island", "main"}) EXPECT_EQ(seen[label], want) << label;
  EXPECT_EQ(app.on_main([&] { return *app.host().is_visible("island"); }), false);
  EXPECT_EQ(app.stop(0), 0);
}

// A hidden window's page waits while a shown one's loads; however the
// waiting window is then shown, its page loads, and the waiting ones after it.
TEST(GtkPages, AWaitingPageLoadsWhenItsWindowIsShownWhicheverWayItIsShown) {
  REQUIRE_DESKTOP();
  GtkApp app(probe_context());
  ASSERT_EQ(app.failure(), "");
  ASSERT_TRUE(app.wait_calls("done", 2));
  using Show = bool (*)(fw::GtkHost&, const std::string&);
  const std::pair<const char*, Show> ways[] = {
      {"show", [](fw::GtkHost& h, const std::string& l) { return h.show(l).has_value(); }},
      {"present", [](fw::GtkHost& h, const std::string& l) { return h.present(l); }},
      {"focus", [](fw::GtkHost& h, const std::string& l) { return h.focus(l).has_value(); }},
  };
  for (const auto& [way, show] : ways) {
    SCOPED_TRACE(way);
    const std::string shown = std::string("shown-") + way, waiting = std::string("waiting-") + way,
                      later = std::string("later-") + way;
    // All in one task: no page can finish loading in between.
    ASSERT_TRUE(app.on_main([&] {
      auto window = [&](const std::string& label, bool visible) {
        fw::WindowConfig c;
        c.label = label;
        c.url = "probe.html?view=" + label;
        c.width = 120;
        c.height = 80;
        c.visible = visible;
        return app.handle().create_window(c).has_value();
      };
      return window(shown, true) && window(waiting, false) && window(later, false) && show(app.host(), waiting);
    }));
    for (const auto& label : {shown, waiting, later})
      EXPECT_TRUE(wait_for([&] { return app.on_main([&] { return app.host().page_loaded(label); }); }, 60s))
          << "the page of " << label << " did not load within 60 s";
    EXPECT_FALSE(app.on_main([&] { return *app.host().is_visible(later); }));
  }
  EXPECT_EQ(app.stop(0), 0);
}

TEST(GtkPages, TheEmbeddedPagesLoadWithTheBridgeGlobalAndTheirView) {
  REQUIRE_DESKTOP();
  GtkApp app(fw::generate_context());
  ASSERT_EQ(app.failure(), "");
  for (const auto& label : {"float", "island"}) {
    SCOPED_TRACE(label);
    ASSERT_TRUE(wait_for([&] { return app.on_main([&] { return app.host().page_loaded(label); }); }, 60s));
    // The view the page chose from its address, and the label the host gave it.
    std::string script = "[document.querySelector('[data-view]') && "
                         "document.querySelector('[data-view]').dataset.view, window.__QUORVELIN_IPC__.label, "
                         "typeof window.__QUORVELIN_RECEIVE__]";
    std::string got;
    ASSERT_TRUE(wait_for([&] {
      got = evaluate(app, label, script);
      return got.find("null") == std::string::npos;
    }, 30s)) << got;
    EXPECT_EQ(got, fmt::format(R"(["{}","{}","function"])", label, label));
  }
  EXPECT_EQ(app.stop(0), 0);
}

TEST(GtkPages, TheFloatShowsItsRoundDotWithClearCorners) {
  REQUIRE_DESKTOP();
  GtkApp app(probe_context());
  ASSERT_EQ(app.failure(), "");
  ASSERT_TRUE(app.wait_calls("done", 2));
  ASSERT_TRUE(app.on_main([&] { return app.host().compositing(); }));
  auto at = app.on_main([&] { return *app.host().outer_position("float"); });
  // The probe page draws a 48 px red disc 8 px in from each edge.
  auto pixel = [](const std::string& p, int x, int y) { return p.substr(size_t(y * 64 + x) * 3, 3); };
  std::string shot, desktop_pixel;
  const std::string red("\xff\x00\x00", 3);
  bool drawn = wait_for([&] {
    shot = qv::testing::screenshot(desktop().home(), at.x, at.y, 64, 64);
    desktop_pixel = qv::testing::screenshot(desktop().home(), 900, 700, 1, 1);
    return shot.size() == 64 * 64 * 3 && pixel(shot, 32, 32) == red;
  });
  ASSERT_TRUE(drawn);
  ASSERT_EQ(desktop_pixel.size(), 3u);
  EXPECT_NE(desktop_pixel, red);
  // Inside the disc: red. The corners, and the square's corners just outside
  // the disc, show the desktop: the window is clear, not white or black.
  for (auto [x, y] : {std::pair{32, 10}, {10, 32}, {53, 32}, {32, 53}}) EXPECT_EQ(pixel(shot, x, y), red) << x << "," << y;
  for (auto [x, y] : {std::pair{0, 0}, {63, 0}, {0, 63}, {63, 63}, {12, 12}, {51, 51}})
    EXPECT_EQ(pixel(shot, x, y), desktop_pixel) << x << "," << y;
  EXPECT_EQ(app.stop(0), 0);
}

TEST(GtkPages, WithoutACompositorClearWindowsAreDrawnOpaqueAndTheHostSaysSoOnce) {
  REQUIRE_DESKTOP(DesktopSession::Options{.compositor = false});
  ::testing::internal::CaptureStderr();
  GtkApp app(probe_context());
  ASSERT_EQ(app.failure(), "");
  ASSERT_TRUE(app.wait_calls("done", 2));
  const std::string err = ::testing::internal::GetCapturedStderr();
  const std::string notice = "no compositing manager is running: transparent windows are drawn opaque";
  ASSERT_NE(err.find(notice), std::string::npos) << err;
  EXPECT_EQ(err.find(notice, err.find(notice) + 1), std::string::npos) << "said twice: " << err;
  // The float's corner is the page's white, not the black of a missing alpha.
  auto at = app.on_main([&] { return *app.host().outer_position("float"); });
  std::string corner;
  ASSERT_TRUE(wait_for([&] {
    corner = qv::testing::screenshot(desktop().home(), at.x, at.y, 1, 1);
    return corner == std::string(3, '\xff');
  })) << (corner.empty() ? "no screenshot" : fmt::format("{:02x}", uint8_t(corner[0])));
  EXPECT_EQ(app.stop(0), 0);
}

// The addresses the webviews were asked to go to, as WebKit asks the host
// about each (a hook runs before any handler of the signal).
std::mutex g_asked_mu;
std::vector<std::string> g_asked;

gboolean note_policy_asked(GSignalInvocationHint*, guint, const GValue* params, gpointer) {
  auto* decision = WEBKIT_POLICY_DECISION(g_value_get_object(&params[1]));
  const auto type = WebKitPolicyDecisionType(g_value_get_enum(&params[2]));
  if (type == WEBKIT_POLICY_DECISION_TYPE_RESPONSE) return TRUE;
  WebKitNavigationAction* action =
      webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
  std::lock_guard lock(g_asked_mu);
  g_asked.push_back(webkit_uri_request_get_uri(webkit_navigation_action_get_request(action)));
  return TRUE;
}

bool asked_for(const std::string& uri) {
  std::lock_guard lock(g_asked_mu);
  return std::ranges::find(g_asked, uri) != g_asked.end();
}

// However a page asks to go elsewhere, its window stays on our pages; our
// own addresses still open.
TEST(GtkPages, OurWindowsOpenOnlyOurPages) {
  REQUIRE_DESKTOP();
  GtkApp app(probe_context());
  ASSERT_EQ(app.failure(), "");
  ASSERT_TRUE(app.wait_calls("done", 2));
  app.on_main([] {
    g_signal_add_emission_hook(g_signal_lookup("decide-policy", WEBKIT_TYPE_WEB_VIEW), 0, note_policy_asked, nullptr,
                               nullptr);
  });
  auto location = [&] { return evaluate(app, "float", "location.href"); };
  const std::string ours = location();
  ASSERT_EQ(ours, "\"quorvelin-app://localhost/probe.html?view=float\"");
  struct Case {
    const char* how;
    std::string script;  // run in the float's page; else `uri` is loaded as if typed
    std::string uri;     // where it asks to go
  };
  const Case cases[] = {
      {"a script to a loopback page", "location.href = 'http://127.0.0.1:45678/elsewhere.html'", "http://127.0.0.1:45678/elsewhere.html"},
      {"a link clicked",
       "const a = document.createElement('a'); a.href = 'https://elsewhere.invalid/link'; document.body.appendChild(a); a.click()",
       "https://elsewhere.invalid/link"},
      {"an address typed in", "", "https://elsewhere.invalid/typed"},
      {"a look-alike of our host", "", "quorvelin-app://localhost.elsewhere.invalid/probe.html"},
  };
  ::testing::internal::CaptureStderr();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.how);
    if (c.script.empty())
      app.on_main([&] { webkit_web_view_load_uri(app.host().webview("float"), c.uri.c_str()); });
    else
      (void)evaluate(app, "float", c.script);
    ASSERT_TRUE(wait_for([&] { return asked_for(c.uri); }));
    EXPECT_TRUE(wait_for([&] { return app.on_main([&] { return !webkit_web_view_is_loading(app.host().webview("float")); }); }));
    EXPECT_EQ(location(), ours);
    EXPECT_EQ(app.on_main([&] { return app.host().window_labels().size(); }), 2u);
  }
  const std::string err = ::testing::internal::GetCapturedStderr();
  // Each refusal is said, without the address.
  size_t said = 0;
  for (size_t at = err.find("a navigation of float away from the application's pages was refused");
       at != std::string::npos; at = err.find("a navigation of float away", at + 1))
    ++said;
  EXPECT_EQ(said, std::size(cases)) << err;
  EXPECT_EQ(err.find("elsewhere"), std::string::npos) << err;
  // An address of ours opens: a new page of ours that speaks the bridge.
  (void)evaluate(app, "float", "location.href = 'quorvelin-app://localhost/probe.html?view=again'");
  ASSERT_TRUE(wait_for([&] {
    for (const auto& c : app.calls("hello"))
      if (c.args["view"] == "again") return true;
    return false;
  }));
  EXPECT_EQ(app.stop(0), 0);
}

// Our pages' policy, as WebKit applies it to a page served with it: what
// the page ships runs and shows; a script written into the page, a frame, an
// object, a form sent away and a script from elsewhere are stopped.
TEST(GtkPages, OurPagesRunUnderTheirContentSecurityPolicy) {
  REQUIRE_DESKTOP();
  GtkApp app(probe_context());
  ASSERT_EQ(app.failure(), "");
  ASSERT_TRUE(app.wait_calls("done", 2));  // its own script ran, and fetched its own style sheet
  (void)evaluate(app, "float", R"JS(
window.__qv_violated = [];
document.addEventListener("securitypolicyviolation", (e) => window.__qv_violated.push(e.violatedDirective));
const add = (tag, set) => { const e = document.createElement(tag); set(e); document.body.appendChild(e); return e; };
add("script", (e) => { e.textContent = "window.__qv_inline = true"; });
add("script", (e) => { e.src = "http://127.0.0.1:45678/elsewhere.js"; });
add("iframe", (e) => { e.src = "data:text/html,<p>elsewhere"; });
add("object", (e) => { e.data = "http://127.0.0.1:45678/elsewhere.swf"; });
add("img", (e) => { e.src = "/logo.png"; e.onload = () => { window.__qv_picture = e.naturalWidth; }; });
add("form", (e) => { e.method = "post"; e.action = "http://127.0.0.1:45678/form"; }).submit();
1)JS");
  std::string got;
  const std::vector<std::string> want = {"script-src", "frame-src", "object-src", "form-action"};
  EXPECT_TRUE(wait_for([&] {
    got = evaluate(app, "float", "[window.__qv_violated, window.__qv_inline || false, window.__qv_picture || 0]");
    auto v = fw::Json::parse(got, nullptr, false);
    if (!v.is_array() || v[2] != 512) return false;
    for (const auto& directive : want) {
      bool found = false;
      for (const auto& d : v[0]) found = found || d.get<std::string>().starts_with(directive);
      if (!found) return false;
    }
    return true;
  })) << got;
  EXPECT_EQ(fw::Json::parse(got)[1], false) << got;
  EXPECT_EQ(evaluate(app, "float", "location.href"), "\"quorvelin-app://localhost/probe.html?view=float\"");
  EXPECT_EQ(app.stop(0), 0);
}

// A frame inside our page cannot reach the native side, not even one of our
// own origin: the message handler is outside every page script's reach, and
// only the top frame's bridge holds it.
TEST(GtkPages, OnlyTheTopFrameOfOurPageReachesTheNativeSide) {
  REQUIRE_DESKTOP();
  fw::Context c = probe_context();
  // The frame would be refused by our pages' policy: without one, what
  // holds is the bridge itself.
  c.csp.reset();
  add_asset(c, "/frame.html", R"HTML(<!doctype html><script src="/frame.js"></script>)HTML");
  add_asset(c, "/frame.js", R"JS(
const handler = window.webkit && window.webkit.messageHandlers && window.webkit.messageHandlers.quorvelin;
if (handler) handler.postMessage(JSON.stringify({id: 900001, cmd: "from-frame", args: {how: "handler"}}));
if (window.__QUORVELIN_IPC__) window.__QUORVELIN_IPC__.postMessage(JSON.stringify({id: 900002, cmd: "from-frame", args: {how: "bridge"}}));
parent.__qv_frame = {handler: typeof handler, bridge: typeof window.__QUORVELIN_IPC__};
)JS");
  GtkApp app(std::move(c));
  ASSERT_EQ(app.failure(), "");
  ASSERT_TRUE(app.wait_calls("done", 2));
  // Our page's own script does not see the handler either: only the bridge.
  EXPECT_EQ(evaluate(app, "float",
                     "[typeof (window.webkit && window.webkit.messageHandlers && window.webkit.messageHandlers.quorvelin), "
                     "typeof window.__QUORVELIN_IPC__.postMessage]"),
            R"(["undefined","function"])");
  (void)evaluate(app, "float", "const f = document.createElement('iframe'); f.src = '/frame.html'; document.body.appendChild(f); 1");
  std::string frame;
  ASSERT_TRUE(wait_for([&] {
    frame = evaluate(app, "float", "window.__qv_frame || null");
    return frame != "null";
  })) << frame;
  EXPECT_EQ(nlohmann::json::parse(frame), (nlohmann::json{{"handler", "undefined"}, {"bridge", "undefined"}}));
  // Whatever the frame posted came before this call of the top frame's.
  (void)evaluate(app, "float", "window.__QUORVELIN_IPC__.postMessage(JSON.stringify({id: 800001, cmd: 'from-top', args: {}}))");
  ASSERT_TRUE(app.wait_calls("from-top", 1));
  EXPECT_TRUE(app.calls("from-frame").empty()) << app.calls("from-frame")[0].args.dump();
  EXPECT_EQ(app.stop(0), 0);
}

// Each new load of a page is a page of its own: the listeners of the page
// before it are gone, so every page hears each event once, however often its
// webview reloaded, and the one before hears nothing more.
TEST(GtkPages, AReloadedPageHearsEachEventOnce) {
  REQUIRE_DESKTOP();
  GtkApp app(probe_context());
  ASSERT_EQ(app.failure(), "");
  ASSERT_TRUE(app.wait_calls("done", 2));
  struct Case {
    const char* how;
    std::function<void(WebKitWebView*)> renew;
  };
  const Case cases[] = {
      {"reloaded", [](WebKitWebView* v) { webkit_web_view_reload(v); }},
      {"its web process ended", [](WebKitWebView* v) { webkit_web_view_terminate_web_process(v); }},
  };
  size_t dones = 2, echoes = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.how);
    app.on_main([&] { c.renew(app.host().webview("float")); });
    // The web process is shared: when it ends, both pages load anew.
    dones += std::string_view(c.how) == "reloaded" ? 1 : 2;
    ASSERT_TRUE(app.wait_calls("done", dones)) << app.calls("done").size();
    ASSERT_TRUE(app.handle().emit("ping", c.how));
    ASSERT_TRUE(wait_for([&] { return app.calls("echo").size() >= echoes + 2; }));
    // A second event marks the end of the first one's deliveries.
    ASSERT_TRUE(app.handle().emit("ping", "marker"));
    ASSERT_TRUE(wait_for([&] { return app.calls("echo").size() >= echoes + 4; }));
    std::map<std::string, int> heard;
    for (const auto& e : app.calls("echo"))
      if (e.args["payload"] == c.how) heard[e.webview]++;
    EXPECT_EQ(heard["float"], 1);
    EXPECT_EQ(heard["island"], 1);
    echoes = app.calls("echo").size();
    EXPECT_EQ(echoes % 2, 0u);
  }
  EXPECT_EQ(app.stop(0), 0);
}

// ---- window values ----

TEST(GtkWindows, DefinitionValuesReachTheWindows) {
  REQUIRE_DESKTOP();
  fw::Context c = probe_context();
  fw::WindowConfig extra;
  extra.label = "extra";
  extra.url = "probe.html?view=extra";
  extra.title = "Extra";
  extra.width = 150;
  extra.height = 90;
  extra.position = fw::LogicalPosition{200, 120};
  extra.always_on_top = true;
  extra.visible_on_all_workspaces = true;
  extra.focusable = false;
  c.windows.push_back(extra);
  GtkApp app(std::move(c));
  ASSERT_EQ(app.failure(), "");
  struct Want {
    const char* label;
    bool decorated, skip_taskbar, accepts_focus;
  };
  const Want table[] = {{"float", false, true, true}, {"island", false, true, true}, {"extra", true, false, false}};
  for (const auto& w : table) {
    SCOPED_TRACE(w.label);
    auto got = app.on_main([&] {
      GtkWindow* win = GTK_WINDOW(app.host().native_window(w.label));
      return std::array<bool, 3>{bool(gtk_window_get_decorated(win)), bool(gtk_window_get_skip_taskbar_hint(win)),
                                 bool(gtk_window_get_accept_focus(win))};
    });
    EXPECT_EQ(got, (std::array<bool, 3>{w.decorated, w.skip_taskbar, w.accepts_focus}));
  }
  // Position and size in physical pixels (scale 1 under Xvfb) and the monitor.
  ASSERT_TRUE(wait_for([&] {
    return app.on_main([&] { return *app.host().outer_position("extra") == fw::PhysicalPosition{200, 120}; });
  }));
  auto monitor = app.on_main([&] { return *app.host().current_monitor("extra"); });
  ASSERT_TRUE(monitor);
  EXPECT_EQ(monitor->size, (fw::PhysicalSize{1280, 800}));
  EXPECT_EQ(monitor->scale_factor, 1.0);
  // The desktop shell's panel operations.
  EXPECT_TRUE(app.on_main([&] { return app.host().set_level("float", 1) && app.host().set_accept_focus("float", false); }));
  EXPECT_FALSE(app.on_main([&] { return app.host().set_level("nowhere", 1); }));
  EXPECT_TRUE(app.on_main([&] { return app.host().set_frame_origin("float", {40, 30}); }));
  ASSERT_TRUE(wait_for([&] {
    return app.on_main([&] { return *app.host().frame_origin("float") == fw::PhysicalPosition{40, 30}; });
  }));
  EXPECT_EQ(app.stop(0), 0);
}

// A window whose view starts a web process of its own is mapped once its
// page has loaded, and counts as shown meanwhile; what is asked of it before
// then holds. A window whose view joins a running process is mapped at once.
TEST(GtkWindows, AWindowStartingItsOwnWebProcessIsMappedOnceItsPageHasLoaded) {
  REQUIRE_DESKTOP();
  GtkApp app(probe_context());
  ASSERT_EQ(app.failure(), "");
  ASSERT_TRUE(app.wait_calls("done", 2));
  struct Row {
    const char* label;
    bool own_process;
    std::function<void(fw::GtkHost&, const std::string&)> before_it_loads;
    bool mapped_at_once, visible_after, mapped_after;
  };
  const Row rows[] = {
      {"own", true, {}, false, true, true},
      {"own-shown-twice", true, [](fw::GtkHost& h, const std::string& l) { (void)h.show(l); }, false, true, true},
      {"own-ordered-front", true,
       [](fw::GtkHost& h, const std::string& l) { (void)h.order_front_regardless(l); }, false, true, true},
      {"own-hidden", true, [](fw::GtkHost& h, const std::string& l) { (void)h.hide(l); }, false, false, false},
      {"shared", false, {}, true, true, true},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.label);
    const std::string label = row.label;
    // In one task: the page cannot load before the checks.
    auto at_once = app.on_main([&] {
      fw::WindowConfig c;
      c.label = label;
      c.url = "probe.html?view=" + label;
      c.width = 120;
      c.height = 80;
      c.visible = true;
      c.incognito = row.own_process;  // a view of its own, in a process of its own
      if (!app.handle().create_window(c)) return std::pair{false, false};
      const bool visible = *app.host().is_visible(label);
      const bool mapped = gtk_widget_get_mapped(app.host().native_window(label));
      if (row.before_it_loads) row.before_it_loads(app.host(), label);
      return std::pair{visible, mapped};
    });
    EXPECT_TRUE(at_once.first) << "shown or held, the window counts as shown";
    EXPECT_EQ(at_once.second, row.mapped_at_once);
    ASSERT_TRUE(wait_for([&] { return app.on_main([&] { return app.host().page_loaded(label); }); }, 60s));
    auto after = app.on_main([&] {
      return std::pair{*app.host().is_visible(label), bool(gtk_widget_get_mapped(app.host().native_window(label)))};
    });
    EXPECT_EQ(after, (std::pair{row.visible_after, row.mapped_after}));
  }
  EXPECT_EQ(app.stop(0), 0);
}

// ---- main loop ----

TEST(GtkLoop, PostedTasksRunInOrderOnTheMainThreadAndFailOnceTheLoopEnded) {
  REQUIRE_DESKTOP();
  GtkApp app(probe_context());
  ASSERT_EQ(app.failure(), "");
  std::mutex mu;
  std::vector<int> order;
  std::atomic<int> off_main{0};
  constexpr int kPerThread = 500;
  std::vector<std::thread> posters;
  for (int t = 0; t < 4; ++t)
    posters.emplace_back([&, t] {
      for (int i = 0; i < kPerThread; ++i)
        ASSERT_TRUE(app.handle().run_on_main_thread([&, t, i] {
          if (!app.handle().on_main_thread()) off_main++;
          std::lock_guard lock(mu);
          order.push_back(t * kPerThread + i);
        }));
    });
  for (auto& p : posters) p.join();
  app.on_main([] {});
  EXPECT_EQ(off_main.load(), 0);
  ASSERT_EQ(order.size(), size_t(4 * kPerThread));
  // Each thread's tasks ran in the order it posted them.
  std::vector<int> last(4, -1);
  for (int v : order) {
    EXPECT_GT(v % kPerThread, last[v / kPerThread]);
    last[v / kPerThread] = v % kPerThread;
  }
  fw::AppHandle handle = app.handle();
  EXPECT_EQ(app.stop(7), 7);
  auto late = handle.run_on_main_thread([] {});
  ASSERT_FALSE(late);
  EXPECT_EQ(late.error().message(), "the event loop has ended");
}

// ---- global shortcut ----

struct ShortcutLog {
  std::mutex mu;
  std::vector<fw::ShortcutState> states;
  size_t size() {
    std::lock_guard lock(mu);
    return states.size();
  }
  std::vector<fw::ShortcutState> get() {
    std::lock_guard lock(mu);
    return states;
  }
};

qv::Result<void> register_on(GtkApp& app, const std::string& text) {
  auto s = platform::hotkey::parse(text);
  if (!s) return std::unexpected(s.error());
  fw::ShortcutSpec spec{s->modifiers, uint32_t(s->key), text};
  return app.on_main([&] { return app.host().register_shortcut(s->id(), spec); });
}

void xdotool(const std::vector<std::string>& args) {
  auto r = qv::testing::run_tool("xdotool", args);
  ASSERT_EQ(r.status, 0) << r.err;
}

TEST(GtkShortcut, AHeldShortcutIsOnePressAndOneReleaseWhateverTheLockKeys) {
  REQUIRE_DESKTOP();
  GtkApp app(probe_context());
  ASSERT_EQ(app.failure(), "");
  auto log = std::make_shared<ShortcutLog>();
  app.handle().set_shortcut_handler([log, &app](uint32_t, fw::ShortcutState state) {
    EXPECT_TRUE(app.handle().on_main_thread());
    std::lock_guard lock(log->mu);
    log->states.push_back(state);
  });
  ASSERT_TRUE(register_on(app, "CmdOrCtrl+Shift+F7"));
  // Fast autorepeat, so holding the key makes the server repeat it.
  ASSERT_EQ(qv::testing::run_tool("xset", {"r", "rate", "30", "60"}).status, 0);
  struct Row {
    const char* name;
    const char* lock_key;  // toggled on before and off after the hold
  };
  const Row rows[] = {{"no lock key", nullptr}, {"CapsLock on", "Caps_Lock"}, {"NumLock on", "Num_Lock"}};
  size_t expected = 0;
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    if (row.lock_key) xdotool({"key", row.lock_key});
    xdotool({"keydown", "ctrl+shift+F7"});
    ASSERT_TRUE(wait_for([&] { return log->size() == expected + 1; }));
    // However long it is held (several repeat periods here), nothing more comes.
    EXPECT_FALSE(wait_for([&] { return log->size() > expected + 1; }, 600ms));
    xdotool({"keyup", "ctrl+shift+F7"});  // F7 goes up after its modifiers
    ASSERT_TRUE(wait_for([&] { return log->size() == expected + 2; }));
    auto states = log->get();
    EXPECT_EQ(states[expected], fw::ShortcutState::Pressed);
    EXPECT_EQ(states[expected + 1], fw::ShortcutState::Released);
    expected += 2;
    if (row.lock_key) xdotool({"key", row.lock_key});
  }
  // The same key without its modifiers is not ours.
  xdotool({"key", "F7"});
  app.on_main([] {});
  EXPECT_FALSE(wait_for([&] { return log->size() > expected; }, 300ms));
  // Unregistered, it no longer fires.
  auto s = platform::hotkey::parse("CmdOrCtrl+Shift+F7");
  ASSERT_TRUE(app.on_main([&] { return app.host().unregister_shortcut(s->id()).has_value(); }));
  xdotool({"key", "ctrl+shift+F7"});
  EXPECT_FALSE(wait_for([&] { return log->size() > expected; }, 300ms));
  EXPECT_EQ(app.stop(0), 0);
}

TEST(GtkShortcut, AShortcutAnotherClientHoldsIsAClearRegistrationFailure) {
  REQUIRE_DESKTOP();
  // Another application grabs Ctrl+Alt+F8 first.
  Display* other = XOpenDisplay(desktop().display().c_str());
  ASSERT_NE(other, nullptr);
  XGrabKey(other, XKeysymToKeycode(other, XK_F8), ControlMask | Mod1Mask, DefaultRootWindow(other), False,
           GrabModeAsync, GrabModeAsync);
  XSync(other, False);
  GtkApp app(probe_context());
  ASSERT_EQ(app.failure(), "");
  auto taken = register_on(app, "CmdOrCtrl+Alt+F8");
  ASSERT_FALSE(taken);
  EXPECT_EQ(taken.error().message(), "failed to register the shortcut CmdOrCtrl+Alt+F8: another application holds it");
  // Nothing half-grabbed is left: once the other client lets go, it registers.
  // Ungrabbed and synced rather than just closed: the server drops a closed
  // client's grabs only when it notices the close, which may come after our grab.
  XUngrabKey(other, XKeysymToKeycode(other, XK_F8), ControlMask | Mod1Mask, DefaultRootWindow(other));
  XSync(other, False);
  XCloseDisplay(other);
  EXPECT_TRUE(register_on(app, "CmdOrCtrl+Alt+F8"));
  EXPECT_EQ(app.stop(0), 0);
}

// ---- tray, as a StatusNotifier panel sees it ----

using qv::testing::PanelItem;
using qv::testing::read_menu;
using qv::testing::Watcher;

// An application on the gtk host with a menu on its tray, the clicks its
// menu handler hears, and a StatusNotifier panel's view of the menu.
class GtkTray : public ::testing::Test {
 protected:
  void SetUp() override {
    REQUIRE_DESKTOP();
    watcher_.emplace();  // on the desktop's bus, which REQUIRE_DESKTOP brings up
    ASSERT_TRUE(watcher_->owned());
    app_.emplace(probe_context());
    ASSERT_EQ(app_->failure(), "");
    app_->handle().on_menu_event([this](fw::AppHandle, const std::string& id) {
      std::lock_guard lock(mu_);
      clicks_.push_back(id);
    });
  }
  void TearDown() override {
    if (bus_) g_object_unref(bus_);
    if (app_) EXPECT_EQ(app_->stop(0), 0);
    app_.reset();  // before the clicks its handler writes to
  }

  // Sets the menu and waits until the panel reads `shown` items of it.
  void open(std::vector<fw::MenuItemModel> items, std::size_t shown) {
    fw::MenuModel menu;
    menu.items = std::move(items);
    ASSERT_TRUE(app_->on_main([&] { return app_->handle().tray_by_id("main-tray")->set_menu(menu).has_value(); }));
    ASSERT_TRUE(wait_for([&] { return watcher_->item().has_value(); }));
    std::string path;
    std::tie(dest_, path) = *watcher_->item();
    bus_ = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
    ASSERT_NE(bus_, nullptr);
    menu_path_ = qv::testing::menu_path(bus_, dest_, path);
    ASSERT_NE(menu_path_, "");
    ASSERT_TRUE(wait_for([&] { return read().size() == shown; })) << read().size();
  }
  std::vector<PanelItem> read() { return read_menu(bus_, dest_, menu_path_); }
  // Clicks the panel's item at `index`, as a panel does.
  void click(std::size_t index) { qv::testing::click_item(bus_, dest_, menu_path_, read().at(index).id); }
  std::vector<std::string> clicks() {
    std::lock_guard lock(mu_);
    return clicks_;
  }
  bool wait_clicks(std::size_t count) {
    return wait_for([&] { return clicks().size() >= count; });
  }

  std::optional<Watcher> watcher_;
  std::optional<GtkApp> app_;
  GDBusConnection* bus_ = nullptr;
  std::string dest_, menu_path_;
  std::mutex mu_;
  std::vector<std::string> clicks_;
};

TEST_F(GtkTray, APanelReadsTheMenuClicksItAndSeesChangesMadeFromAnyThread) {
  // A panel that never saw the menu ends the test here, not on its empty list.
  ASSERT_NO_FATAL_FAILURE(open({{fw::MenuItemModel::Kind::Normal, "record", "Start Recording", true, false},
                                {fw::MenuItemModel::Kind::Separator, "sep", "", true, false},
                                {fw::MenuItemModel::Kind::Check, "follow", "Follow the Pointer", true, true},
                                {fw::MenuItemModel::Kind::Normal, "quit", "Quit", true, false}},
                               3));
  auto items = read();
  EXPECT_EQ(items[0].label, "Start Recording");
  EXPECT_EQ(items[1].label, "Follow the Pointer");
  EXPECT_EQ(items[1].toggle_type, "checkmark");
  EXPECT_EQ(items[1].toggle_state, 1);
  EXPECT_EQ(items[2].label, "Quit");

  // Clicked as a panel does: the framework's handler gets the item's id.
  click(0);
  click(2);
  ASSERT_TRUE(wait_clicks(2));
  EXPECT_EQ(clicks(), (std::vector<std::string>{"record", "quit"}));

  // Texts and states changed from another thread reach the panel.
  std::thread([&] {
    EXPECT_TRUE(app_->handle().menu_item("record").set_text("Login Required"));
    EXPECT_TRUE(app_->handle().menu_item("record").set_enabled(false));
    EXPECT_TRUE(app_->handle().menu_item("follow").set_checked(false));
  }).join();
  EXPECT_TRUE(wait_for([&] {
    items = read();
    return items.size() == 3 && items[0].label == "Login Required" && !items[0].enabled && items[1].toggle_state == 0;
  })) << items[0].label;
  // Changing a check mark is not a click.
  EXPECT_EQ(clicks(), (std::vector<std::string>{"record", "quit"}));
}

TEST_F(GtkTray, ADisabledItemDoesNothingWhoeverClicksIt) {
  // A panel that never saw the menu ends the test here, not on its empty list.
  ASSERT_NO_FATAL_FAILURE(open({{fw::MenuItemModel::Kind::Normal, "record", "Login Required", false, false},
                                {fw::MenuItemModel::Kind::Check, "paste", "Auto-paste: On", false, true},
                                {fw::MenuItemModel::Kind::Normal, "quit", "Quit", true, false}},
                               3));
  auto items = read();
  EXPECT_FALSE(items[0].enabled);
  EXPECT_FALSE(items[1].enabled);

  // A panel (or any client of the bus) clicks the disabled items anyway;
  // the enabled item clicked last shows when the others have been handled.
  for (std::size_t i : {0, 1, 2}) click(i);
  ASSERT_TRUE(wait_clicks(1));
  EXPECT_EQ(clicks(), std::vector<std::string>{"quit"});
  // The check item keeps its mark, for the panel and for the framework.
  EXPECT_EQ(read().at(1).toggle_state, 1);
  EXPECT_TRUE(app_->handle().menu_item("paste").get()->checked);

  // The framework refuses such a click too, from whatever host it comes.
  app_->on_main([&] { app_->handle().handle_menu_item("record"); });
  EXPECT_EQ(clicks(), std::vector<std::string>{"quit"});
  // Enabled again, the item works.
  ASSERT_TRUE(app_->handle().menu_item("record").set_enabled(true));
  ASSERT_TRUE(wait_for([&] { return read().at(0).enabled; }));
  click(0);
  ASSERT_TRUE(wait_clicks(2));
  EXPECT_EQ(clicks(), (std::vector<std::string>{"quit", "record"}));
}

// ---- restart and quit ----

// Runs only as the child of the next test: an application on the gtk host
// whose float page asks, when it starts, whether to restart or to quit.
TEST(GtkChild, DISABLED_RestartOnceThenQuit) {
  const char* dir = std::getenv("QV_RESTART_DIR");
  if (!dir) GTEST_SKIP() << "run by GtkLoop.ARestartFromAPageStartsAFreshInstanceAndQuitLeavesNothing";
  const std::filesystem::path folder = dir;
  int start = 1;
  while (std::filesystem::exists(folder / fmt::format("start-{}", start))) ++start;
  std::ofstream(folder / fmt::format("start-{}", start)) << getpid();

  fw::Context c = fw::generate_context();
  add_asset(c, "/restart.html", R"HTML(<!doctype html><html><body><script src="/restart.js"></script></body></html>)HTML");
  add_asset(c, "/restart.js", std::string(kCall) + R"JS(
window.__QUORVELIN_RECEIVE__ = (m) => { if (typeof m === "string") m = JSON.parse(m);
  const w = waiting.get(m.id); if (w) { waiting.delete(m.id); m.ok ? w.resolve(m.value) : w.reject(m.error); } };
call("what", {}).then(v => v === "restart" ? call("plugin:process|restart", {}) : call("plugin:process|exit", {code: 0}));
)JS");
  for (auto& w : c.windows) w.url = "restart.html";
  auto host = fw::GtkHost::open();
  ASSERT_TRUE(host);
  fw::Builder builder;
  builder.plugin(std::make_unique<fw::ProcessComponent>());
  builder.invoke_handler([start](fw::AppHandle&, const fw::InvokeRequest& req, const fw::Resolver& r) {
    if (req.cmd != "what") return false;
    // Only the float decides; the island's page waits.
    if (req.webview == "float") r.resolve(start == 1 ? "restart" : "quit");
    return true;
  });
  auto app = builder.build(std::move(c), std::move(host));
  ASSERT_TRUE(app);
  int code = app->run();
  // Written whole, then named: the test reads the code once the name is there.
  const auto end = folder / fmt::format("end-{}", start);
  std::ofstream(end.string() + ".part") << code;
  std::filesystem::rename(end.string() + ".part", end);
  std::fflush(nullptr);
  std::_Exit(code);
}

TEST(GtkLoop, ARestartFromAPageStartsAFreshInstanceAndQuitLeavesNothing) {
  REQUIRE_DESKTOP();
  qv::testing::TempDir dir("qv-restart");
  ASSERT_EQ(prctl(PR_SET_CHILD_SUBREAPER, 1), 0);  // the restarted instance becomes ours
  setenv("QV_RESTART_DIR", dir.path().c_str(), 1);
  char self[4096];
  ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
  ASSERT_GT(n, 0);
  self[n] = '\0';
  std::string filter = "--gtest_filter=GtkChild.DISABLED_RestartOnceThenQuit";
  std::string disabled = "--gtest_also_run_disabled_tests";
  char* argv[] = {self, filter.data(), disabled.data(), nullptr};
  pid_t first = -1;
  ASSERT_EQ(posix_spawn(&first, self, nullptr, nullptr, argv, environ), 0);
  unsetenv("QV_RESTART_DIR");
  auto ended = qv::testing::wait_child(first, 120s);
  if (!ended) kill(first, SIGKILL);
  ASSERT_TRUE(ended) << "the first instance did not end within 120 s";
  const int status = *ended;
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  // The fresh instance starts after the first has left its loop, then quits.
  ASSERT_TRUE(wait_for([&] { return std::filesystem::exists(dir / "end-2"); }, 120s));
  EXPECT_TRUE(std::filesystem::exists(dir / "end-1"));
  EXPECT_FALSE(std::filesystem::exists(dir / "start-3"));
  std::ifstream end2(dir / "end-2");
  int code = -1;
  end2 >> code;
  EXPECT_EQ(code, 0);
  // Nothing of either instance is left: no test process, no web process.
  EXPECT_TRUE(qv::testing::none_left_of(getpid(), {"WebKit", "gtk_host"}));
}

}  // namespace

// The loops ran on threads of their own, while WebKit's exit handlers insist
// on the thread that used it: the program ends without them, its desktop
// ended first.
int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  int code = RUN_ALL_TESTS();
  g_desktop.reset();
  std::fflush(nullptr);
  std::_Exit(code);
}
