#include "framework/hosts/gtk/gtk_host.hpp"

#include "base/diag.hpp"
#include "framework/hosts/gtk/gtk_parts.hpp"
#include "platform/process.hpp"

#include <fmt/format.h>
#include <gdk/gdkx.h>
#include <glib-unix.h>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>
#include <X11/Xatom.h>
#include <X11/Xlib.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <csignal>
#include <cstdlib>
#include <map>
#include <optional>
#include <vector>

namespace fw {

namespace {

// How a page's messages reach us. The script-message handler lives in a
// script world of its own, which no page script can enter: not our page's
// own, not a frame's. Only the bridge's half in that world, put into the top
// frame of our own pages alone, holds it; it takes the page's text from an
// event on the top frame's document, which a frame of another origin cannot
// reach (a frame of our origin runs only what our page put there, and our
// pages' policy allows no frame at all). So a message that arrives is from
// the top frame of one of our pages.
constexpr const char* kBridgeWorld = "quorvelin-bridge";
constexpr const char* kBridgeEvent = "quorvelin-bridge-message";

// The half in the page's world: the bridge's global, defined before any page
// script runs. The page sends text only; the native side answers through
// __QUORVELIN_RECEIVE__.
std::string bridge_script(std::string_view label) {
  return fmt::format(R"JS((function () {{
  var send = EventTarget.prototype.dispatchEvent, doc = document;
  var ipc = Object.freeze({{
    postMessage: function (text) {{
      send.call(doc, new CustomEvent({}, {{ detail: String(text) }}));
    }},
    label: {}
  }});
  Object.defineProperty(window, "__QUORVELIN_IPC__", {{ value: ipc, writable: false, configurable: false }});
}})();)JS",
                     Json(kBridgeEvent).dump(), Json(std::string(label)).dump());
}

// The half in the bridge's world, which alone sees the handler.
std::string bridge_world_script() {
  return fmt::format(R"JS((function () {{
  var handler = window.webkit && window.webkit.messageHandlers && window.webkit.messageHandlers.quorvelin;
  if (!handler || window !== window.top) return;
  document.addEventListener({}, function (event) {{
    if (typeof event.detail !== "string") return;
    var sent = handler.postMessage(event.detail);
    if (sent && typeof sent.catch === "function") sent.catch(function () {{}});
  }}, true);
}})();)JS",
                     Json(kBridgeEvent).dump());
}

// Pages may hand us large texts; beyond this a message is dropped (the
// framework bounds what it reads, this bounds what we copy).
constexpr std::size_t kMaxMessage = 64u * 1024 * 1024;

int clamp_i32(double v) {
  if (!std::isfinite(v)) return 0;
  return int(std::lround(std::fmin(std::fmax(v, -2147483648.0), 2147483647.0)));
}

// AppKit's numbers, as NativeWindowState carries them.
constexpr uint64_t kNonactivatingPanel = 0x80;
constexpr uint64_t kCanJoinAllSpaces = 1;
constexpr uint64_t kTransient = 8;
constexpr int64_t kFloatingLevel = 3;
constexpr int64_t kBelowNormalLevel = -1;
constexpr int64_t kRegularPolicy = 0, kProhibitedPolicy = 2;

// What a window's native state comes to on X11.
struct PanelHints {
  bool above = false, below = false, sticky = false;
  bool skip_taskbar = false, skip_pager = false;
  bool accept_focus = true, focus_on_map = true;
};

PanelHints panel_hints(const NativeWindowState& s, const WindowConfig& c, int64_t policy) {
  PanelHints h;
  // A floating panel floats at the floating level unless given another.
  const int64_t level = (s.is_panel && s.floating_panel && s.level == 0) ? kFloatingLevel : s.level;
  h.above = level > 0;
  h.below = level < 0;
  h.sticky = (s.collection_behavior & kCanJoinAllSpaces) != 0;
  h.skip_taskbar = c.skip_taskbar || s.is_panel || policy != kRegularPolicy;
  h.skip_pager = c.skip_taskbar || s.is_panel || (s.collection_behavior & kTransient) != 0;
  const bool nonactivating = s.is_panel && (s.style_mask & kNonactivatingPanel) != 0;
  h.accept_focus = c.focusable && !nonactivating;
  h.focus_on_map = c.focus && !nonactivating;
  return h;
}

}  // namespace

// A window property of one CARDINAL as last read, kept until the server
// announces a change. An announcement carries the serial of the last request
// the server had handled when it was made: one older than the read is
// already in the value read (the same news may be seen twice, still queued
// and then dispatched).
struct KnownProperty {
  bool known = false;
  std::optional<long> value;
  unsigned long read_serial = 0;
  void news(unsigned long serial) {
    if (serial >= read_serial) known = false;
  }
};

struct Win {
  GtkHost::Impl* impl = nullptr;
  std::string label;
  WindowConfig config;
  GtkWidget* window = nullptr;
  WebKitWebView* view = nullptr;
  WebKitUserContentManager* content = nullptr;
  bool loaded = false;
  std::string address;  // the page it loads
  uint64_t load = 0;    // the page it shows now (0: none yet)
  Origin origin = Origin::Remote;  // where that page came from
  NativeWindowState native;  // as the native window layer last set it
  std::optional<PanelHints> applied;  // what the window was last given
  // Its _NET_WM_DESKTOP as last read from that X window.
  KnownProperty workspace;
  unsigned long workspace_xid = 0;
  // Mapped only once its page has loaded (see hold_first_show). While held
  // the window counts as shown; what the callers asked of its showing
  // (focus) is done when it is let go.
  bool held = false;
  bool focus_when_let_go = false;
  guint hold_limit = 0;  // the source that lets it go at the latest
};

struct GtkHost::Impl {
  GtkHost* host = nullptr;
  WebKitWebContext* context = nullptr;
  std::map<std::string, std::unique_ptr<Win>, std::less<>> windows;
  std::vector<std::string> order;
  bool composited = false;
  bool said_no_compositor = false;
  bool trace_loads = false;
  std::chrono::steady_clock::time_point opened;
  std::unique_ptr<gtk::Tray> tray;
  std::unique_ptr<gtk::Shortcuts> shortcuts;
  int64_t activation_policy = kRegularPolicy;
  uint64_t last_load = 0;
  // The root window's _NET_CURRENT_DESKTOP as last read.
  KnownProperty current_workspace;

  // The webview of `w` shows a new page (or, with `gone`, none).
  void new_page(Win& w, Origin origin, bool gone = false) {
    w.load = gone ? 0 : ++last_load;
    w.origin = origin;
    if (host->callbacks().on_page_load) host->callbacks().on_page_load(PageRef{w.label, w.load});
  }

  Win* find(std::string_view label) const {
    auto it = windows.find(label);
    return it == windows.end() ? nullptr : it->second.get();
  }
  // A live webview that new ones share their web process with.
  WebKitWebView* related() const {
    for (const auto& [_, w] : windows)
      if (w->view && !w->config.incognito) return w->view;
    return nullptr;
  }
  GdkWindow* gdk(const Win& w) const { return gtk_widget_get_window(w.window); }
  double scale(const Win& w) const { return double(gtk_widget_get_scale_factor(w.window)); }
  void forget(Win* w);
  // A PropertyNotify of _NET_WM_DESKTOP on that X window.
  void forget_workspace_of(unsigned long xid, unsigned long serial) {
    for (auto& [_, w] : windows)
      if (w->workspace_xid == xid) w->workspace.news(serial);
  }
  void tear_down();  // main thread: shortcuts, tray and windows
  // Gives the window what its native state comes to; only what changed, as
  // each change is a request to the window manager (and unsticking one
  // would also move it to the current workspace).
  void apply_panel(Win& w) {
    const PanelHints want = panel_hints(w.native, w.config, activation_policy);
    auto changed = [&](bool PanelHints::*hint) { return !w.applied || (*w.applied).*hint != want.*hint; };
    GtkWindow* win = GTK_WINDOW(w.window);
    if (changed(&PanelHints::above) || changed(&PanelHints::below)) {
      gtk_window_set_keep_above(win, want.above);
      gtk_window_set_keep_below(win, want.below);
    }
    if (changed(&PanelHints::sticky)) (want.sticky ? gtk_window_stick : gtk_window_unstick)(win);
    if (changed(&PanelHints::skip_taskbar)) gtk_window_set_skip_taskbar_hint(win, want.skip_taskbar);
    if (changed(&PanelHints::skip_pager)) gtk_window_set_skip_pager_hint(win, want.skip_pager);
    if (changed(&PanelHints::accept_focus)) gtk_window_set_accept_focus(win, want.accept_focus);
    if (changed(&PanelHints::focus_on_map)) gtk_window_set_focus_on_map(win, want.focus_on_map);
    w.applied = want;
  }
  // Hidden windows' pages wait while a shown window's page loads, so the
  // page the user sees first has the web process to itself.
  std::vector<std::string> deferred;
  bool shown_page_loading() const {
    for (const auto& [_, w] : windows)
      if (w->view && !w->loaded && shown_or_held(*w) && !is_deferred(w->label)) return true;
    return false;
  }
  bool is_deferred(std::string_view label) const { return std::ranges::find(deferred, label) != deferred.end(); }
  bool shown_or_held(const Win& w) const { return w.held || gtk_widget_get_visible(w.window); }
  void let_go(Win& w);
  void stop_holding(Win& w) {
    w.held = false;
    w.focus_when_let_go = false;
    if (w.hold_limit) g_source_remove(w.hold_limit);
    w.hold_limit = 0;
  }
  // A waiting page loads now that its window is seen: however a window is
  // shown, a page of a shown window that never started would otherwise hold
  // every waiting page back for good.
  void shown(Win& w) {
    if (std::erase(deferred, w.label) > 0 && w.view) webkit_web_view_load_uri(w.view, w.address.c_str());
  }
  void load_deferred() {
    if (shown_page_loading()) return;
    auto labels = std::move(deferred);
    deferred.clear();
    for (const auto& l : labels)
      if (Win* w = find(l); w && w->view) webkit_web_view_load_uri(w->view, w->address.c_str());
  }
};

namespace {

// GDK reads a monitor's work area from the root window's _NET_WORKAREA at
// every call (round trips to the server), and the monitor follower asks
// twice a second. Each monitor keeps the last one read until the property
// or the monitor layout changes. main thread only.
unsigned g_layout_generation = 1;

void layout_changed() { ++g_layout_generation; }

std::atomic<GtkHost::Impl*> g_open_host{nullptr};

// The Space task asks twice a second which workspace is current and which
// one each of our windows is on. Both are properties (the root's
// _NET_CURRENT_DESKTOP, a window's _NET_WM_DESKTOP) whose every change the
// server announces with a PropertyNotify: the host keeps the last value read
// and reads again only after such news. main thread only.
struct PropertyNews {
  Atom workarea, current_desktop, wm_desktop;
  ::Window root;
};

const PropertyNews& news_atoms() {
  static const PropertyNews atoms = [] {
    GdkDisplay* d = gdk_display_get_default();
    return PropertyNews{gdk_x11_get_xatom_by_name_for_display(d, "_NET_WORKAREA"),
                        gdk_x11_get_xatom_by_name_for_display(d, "_NET_CURRENT_DESKTOP"),
                        gdk_x11_get_xatom_by_name_for_display(d, "_NET_WM_DESKTOP"),
                        DefaultRootWindow(GDK_DISPLAY_XDISPLAY(d))};
  }();
  return atoms;
}

void take_property_news(const XPropertyEvent& e) {
  const PropertyNews& atoms = news_atoms();
  GtkHost::Impl* impl = g_open_host.load();
  if (e.window == atoms.root) {
    // Where GDK takes a work area from: the desktop's own list of work areas
    // per workspace (_GTK_WORKAREAS_D<n>, so the current workspace too), else
    // _NET_WORKAREA. Atom names are cached by GDK.
    if (e.atom == atoms.current_desktop) {
      layout_changed();
      if (impl) impl->current_workspace.news(e.serial);
    } else if (e.atom == atoms.workarea || std::string_view(gdk_x11_get_xatom_name(e.atom)).starts_with("_GTK_WORKAREAS_D")) {
      layout_changed();
    }
    return;
  }
  if (e.atom != atoms.wm_desktop || !impl) return;
  impl->forget_workspace_of(e.window, e.serial);
}

GdkFilterReturn on_x_event(GdkXEvent* xevent, GdkEvent*, gpointer) {
  const auto* e = static_cast<const XEvent*>(xevent);
  if (e->type == PropertyNotify) take_property_news(e->xproperty);
  return GDK_FILTER_CONTINUE;
}

// News already on its way but not yet handed to GDK counts too, so an
// answer is as fresh as a read would be: the events Xlib holds (and those
// waiting on the connection, read without blocking) are looked at and left
// where they are. No request goes to the server.
void take_queued_property_news() {
  Display* dpy = GDK_DISPLAY_XDISPLAY(gdk_display_get_default());
  // The display is locked while Xlib asks: the news is taken afterwards.
  std::vector<XPropertyEvent> seen;
  XEvent unused;
  XCheckIfEvent(
      dpy, &unused,
      [](Display*, XEvent* e, XPointer arg) -> Bool {
        if (e->type == PropertyNotify) reinterpret_cast<std::vector<XPropertyEvent>*>(arg)->push_back(e->xproperty);
        return False;
      },
      reinterpret_cast<XPointer>(&seen));
  for (const auto& e : seen) take_property_news(e);
}

void watch_layout() {
  static bool watching = false;
  if (watching) return;
  watching = true;
  GdkDisplay* d = gdk_display_get_default();
  GdkScreen* screen = gdk_display_get_default_screen(d);
  g_signal_connect(d, "monitor-added", G_CALLBACK(+[](GdkDisplay*, GdkMonitor*, gpointer) { layout_changed(); }), nullptr);
  g_signal_connect(d, "monitor-removed", G_CALLBACK(+[](GdkDisplay*, GdkMonitor*, gpointer) { layout_changed(); }), nullptr);
  g_signal_connect(screen, "monitors-changed", G_CALLBACK(+[](GdkScreen*, gpointer) { layout_changed(); }), nullptr);
  g_signal_connect(screen, "size-changed", G_CALLBACK(+[](GdkScreen*, gpointer) { layout_changed(); }), nullptr);
  GdkWindow* root = gdk_screen_get_root_window(screen);
  gdk_window_set_events(root, GdkEventMask(gdk_window_get_events(root) | GDK_PROPERTY_CHANGE_MASK));
  // Every event, the root's and our windows' alike, before GDK takes it.
  (void)news_atoms();
  gdk_window_add_filter(nullptr, on_x_event, nullptr);
}

struct CachedWorkArea {
  unsigned generation = 0;
  GdkRectangle area{};
};

GdkRectangle work_area(GdkMonitor* m) {
  auto* cached = static_cast<CachedWorkArea*>(g_object_get_data(G_OBJECT(m), "qv-work-area"));
  if (!cached) {
    cached = new CachedWorkArea;
    g_object_set_data_full(G_OBJECT(m), "qv-work-area", cached, [](gpointer p) { delete static_cast<CachedWorkArea*>(p); });
  }
  if (cached->generation != g_layout_generation) {
    gdk_monitor_get_workarea(m, &cached->area);
    cached->generation = g_layout_generation;
  }
  return cached->area;
}

Monitor to_monitor(GdkMonitor* m) {
  GdkRectangle g{};
  gdk_monitor_get_geometry(m, &g);
  const GdkRectangle work = work_area(m);
  const int s = gdk_monitor_get_scale_factor(m);
  Monitor out;
  if (const char* model = gdk_monitor_get_model(m)) out.name = model;
  out.position = {g.x * s, g.y * s};
  out.size = {uint32_t(std::max(0, g.width * s)), uint32_t(std::max(0, g.height * s))};
  out.scale_factor = s;
  out.work_position = PhysicalPosition{work.x * s, work.y * s};
  out.work_size = PhysicalSize{uint32_t(std::max(0, work.width * s)), uint32_t(std::max(0, work.height * s))};
  return out;
}

// ---- the application's scheme ----

gboolean on_signal(int code) {
  if (GtkHost::Impl* impl = g_open_host.load()) impl->host->quit(code);
  return G_SOURCE_CONTINUE;
}

void serve_scheme(WebKitURISchemeRequest* request, gpointer) {
  GtkHost::Impl* impl = g_open_host.load();
  const std::string uri = webkit_uri_scheme_request_get_uri(request);
  const char* method = webkit_uri_scheme_request_get_http_method(request);
  auto refuse = [&](int code, const std::string& why) {
    GError* err = g_error_new_literal(g_quark_from_static_string("quorvelin-asset"), code, why.c_str());
    webkit_uri_scheme_request_finish_error(request, err);
    g_error_free(err);
  };
  if (method && std::string_view(method) != "GET" && std::string_view(method) != "HEAD")
    return refuse(405, fmt::format("{} is not served: method {} not allowed", uri, method));
  // Only "quorvelin-app://localhost/..." names our assets.
  const std::string prefix = std::string(kAppOrigin) + "/";
  if (!(uri.starts_with(prefix) || uri == kAppOrigin)) return refuse(404, fmt::format("{} is not served", uri));
  if (!impl) return refuse(404, fmt::format("{} is not served", uri));
  const auto& serve = impl->host->callbacks().serve_asset;
  auto asset = serve ? serve(uri) : std::nullopt;
  if (!asset) return refuse(404, fmt::format("{} is not served", uri));
  auto* body = new std::vector<uint8_t>(std::move(asset->body));
  GInputStream* stream = g_memory_input_stream_new_from_data(body->data(), gssize(body->size()), nullptr);
  // The bytes live as long as the stream: free them with it.
  g_object_set_data_full(G_OBJECT(stream), "qv-body", body, [](gpointer p) { delete static_cast<std::vector<uint8_t>*>(p); });
  WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream, gint64(body->size()));
  webkit_uri_scheme_response_set_status(response, 200, "OK");
  webkit_uri_scheme_response_set_content_type(response, asset->mime.c_str());
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  soup_message_headers_append(headers, "Access-Control-Allow-Origin", std::string(kAppOrigin).c_str());
  soup_message_headers_append(headers, "Cache-Control", "no-store");
  if (asset->content_security_policy)
    soup_message_headers_append(headers, "Content-Security-Policy", asset->content_security_policy->c_str());
  // The headers given replace the response's own: the type goes in them too.
  soup_message_headers_set_content_type(headers, asset->mime.c_str(), nullptr);
  webkit_uri_scheme_response_set_http_headers(response, headers);  // takes the headers
  webkit_uri_scheme_request_finish_with_response(request, response);
  g_object_unref(response);
  g_object_unref(stream);
}

// ---- the bridge ----

gboolean on_script_message(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply, gpointer data) {
  auto* w = static_cast<Win*>(data);
  JSCContext* js = jsc_value_get_context(value);
  // Acknowledge at once: answers travel back through __QUORVELIN_RECEIVE__.
  JSCValue* null_value = jsc_value_new_null(js);
  webkit_script_message_reply_return_value(reply, null_value);
  g_object_unref(null_value);
  if (!jsc_value_is_string(value)) return TRUE;
  char* text = jsc_value_to_string(value);
  std::string message = text ? text : "";
  g_free(text);
  if (message.size() > kMaxMessage) {
    qv::eprintln("a page message of {} bytes from {} was dropped", message.size(), w->label);
    return TRUE;
  }
  // Messages come in the order the page sent them, before the news of the
  // page that replaces it: they belong to the page shown now.
  if (w->load == 0) return TRUE;
  const auto& cb = w->impl->host->callbacks().on_page_message;
  // Each window holds one webview of the same label.
  if (cb) cb(PageRef{w->label, w->load}, w->label, w->origin, std::move(message));
  return TRUE;
}

void on_load_changed(WebKitWebView* view, WebKitLoadEvent event, gpointer data) {
  auto* w = static_cast<Win*>(data);
  if (event == WEBKIT_LOAD_STARTED) w->loaded = false;
  if (event == WEBKIT_LOAD_COMMITTED) {
    // A new document: the page before it is gone, with all it listened to.
    const char* uri = webkit_web_view_get_uri(view);
    w->impl->new_page(*w, uri && is_app_address(uri) ? Origin::Local : Origin::Remote);
  }
  if (event != WEBKIT_LOAD_FINISHED) return;
  w->loaded = true;
  w->impl->let_go(*w);
  if (w->impl->trace_loads)
    qv::eprintln("gtk host: page of {} loaded, {} ms after the display was opened", w->label,
                 std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - w->impl->opened)
                     .count());
  w->impl->load_deferred();
}

gboolean on_web_process_gone(WebKitWebView* view, WebKitWebProcessTerminationReason reason, gpointer data) {
  auto* w = static_cast<Win*>(data);
  qv::eprintln("the page of {} ended ({}); reloading it", w->label,
               reason == WEBKIT_WEB_PROCESS_CRASHED                ? "crashed"
               : reason == WEBKIT_WEB_PROCESS_EXCEEDED_MEMORY_LIMIT ? "ran out of memory"
                                                                    : "stopped");
  // Its page is gone now, not only once the reload commits: nothing meant
  // for it may reach the reloaded one.
  w->impl->new_page(*w, Origin::Remote, true);
  w->impl->let_go(*w);
  webkit_web_view_reload(view);
  return FALSE;
}

// Every navigation stays on our own pages, the top frame's and any frame's
// alike, however it was asked for (typed, scripted, redirected, dropped, a
// link): any other address opens nowhere. Links meant for the browser go
// there through the shell component. No page opens a window.
gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type, gpointer data) {
  if (type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
    webkit_policy_decision_ignore(decision);
    return TRUE;
  }
  if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION) return FALSE;
  WebKitNavigationAction* action =
      webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
  WebKitURIRequest* request = action ? webkit_navigation_action_get_request(action) : nullptr;
  const char* uri = request ? webkit_uri_request_get_uri(request) : nullptr;
  if (uri && is_app_address(uri)) return FALSE;
  // The address is not written: it may carry what a page wanted to send away.
  qv::eprintln("a navigation of {} away from the application's pages was refused", static_cast<Win*>(data)->label);
  webkit_policy_decision_ignore(decision);
  return TRUE;
}

// Control with plus, minus or zero zooms the page, for windows that ask for it.
gboolean on_zoom_key(GtkWidget* view, GdkEventKey* event, gpointer) {
  if (!(event->state & GDK_CONTROL_MASK)) return FALSE;
  WebKitWebView* v = WEBKIT_WEB_VIEW(view);
  const double level = webkit_web_view_get_zoom_level(v);
  switch (event->keyval) {
    case GDK_KEY_plus:
    case GDK_KEY_equal:
    case GDK_KEY_KP_Add:
      webkit_web_view_set_zoom_level(v, std::min(level * 1.1, 5.0));
      return TRUE;
    case GDK_KEY_minus:
    case GDK_KEY_KP_Subtract:
      webkit_web_view_set_zoom_level(v, std::max(level / 1.1, 0.2));
      return TRUE;
    case GDK_KEY_0:
    case GDK_KEY_KP_0:
      webkit_web_view_set_zoom_level(v, 1.0);
      return TRUE;
    default:
      return FALSE;
  }
}

void on_destroy(GtkWidget*, gpointer data) {
  auto* w = static_cast<Win*>(data);
  w->window = nullptr;
  w->impl->forget(w);
}

}  // namespace

void GtkHost::Impl::forget(Win* w) {
  new_page(*w, Origin::Remote, true);
  stop_holding(*w);
  std::string label = w->label;
  if (w->content) g_object_unref(w->content);
  w->content = nullptr;
  w->view = nullptr;
  std::erase(order, label);
  std::erase(deferred, label);
  windows.erase(label);  // frees w
  load_deferred();
}

namespace {

// Mapped as a window that takes no focus is (user time 0), so the window
// manager leaves the focus where the user is typing.
void map_without_focus(GtkWidget* window) {
  GtkWindow* win = GTK_WINDOW(window);
  const bool focus_on_map = gtk_window_get_focus_on_map(win);
  gtk_window_set_focus_on_map(win, FALSE);
  gtk_widget_show(window);
  gtk_window_set_focus_on_map(win, focus_on_map);
}

}  // namespace

// Maps a held window as ordering it in front does: without the focus,
// unless a caller asked for it while it was held.
void GtkHost::Impl::let_go(Win& w) {
  if (!w.held) return;
  const bool focus = w.focus_when_let_go;
  stop_holding(w);
  if (focus)
    gtk_widget_show(w.window);
  else
    map_without_focus(w.window);
  if (GdkWindow* g = gdk(w)) gdk_window_raise(g);
  if (focus) {
    gtk_window_present(GTK_WINDOW(w.window));
    gtk_widget_grab_focus(GTK_WIDGET(w.view));
  }
  shown(w);
}

namespace {

// A window whose page never finishes is shown all the same.
constexpr guint kHoldLimitMs = 3000;

gboolean on_hold_limit(gpointer data) {
  auto* w = static_cast<Win*>(data);
  w->hold_limit = 0;
  w->impl->let_go(*w);
  return G_SOURCE_REMOVE;
}

// A view drawn while its web process starts makes WebKit wait on the main
// thread (up to half a second) for the process's first answer, while the
// process, starting, waits for an answer of the main thread: one start in
// three or four lost half a second so. The window of a view that starts a
// process of its own is therefore mapped once its page has loaded (or
// failed, or its process ended), and after kHoldLimitMs at the latest.
void hold_first_show(Win& w) {
  w.held = true;
  w.hold_limit = g_timeout_add(kHoldLimitMs, on_hold_limit, &w);
}

}  // namespace

// ---- opening ----

GtkHost::GtkHost() : impl_(std::make_unique<Impl>()), main_id_(std::this_thread::get_id()) { impl_->host = this; }

void GtkHost::Impl::tear_down() {
  deferred.clear();
  shortcuts.reset();
  tray.reset();
  std::vector<GtkWidget*> toplevels;
  for (auto& [_, w] : windows)
    if (w->window) toplevels.push_back(w->window);
  for (GtkWidget* t : toplevels) gtk_widget_destroy(t);  // each forgets itself
  // No loop runs after this to send the requests: without a flush the
  // windows stay on the screen as long as the display connection lives.
  if (GdkDisplay* display = gdk_display_get_default()) gdk_display_flush(display);
}

GtkHost::~GtkHost() {
  if (!impl_) return;
  GtkHost::Impl* mine = impl_.get();
  g_open_host.compare_exchange_strong(mine, nullptr);
  // The loop's end has torn everything down already; a host that never ran
  // is torn down here, when that is the main thread (GTK is nowhere else).
  if (on_main_thread())
    impl_->tear_down();
  else
    (void)impl_.release();  // widgets of a host released elsewhere are left alone
}

void GtkHost::prepare_process() {
  static bool prepared = false;
  if (prepared) return;
  prepared = true;
  // Settings of the web engine, which its processes inherit with our
  // environment. They are ours, not the programs' we start (a browser that
  // opens a link for us is the user's): those get the environment we were
  // started with. A setting the user made stays theirs, for both.
  auto for_the_pages = [](const char* name, const char* value) {
    if (std::getenv(name)) return;
    setenv(name, value, 1);
    platform::process::withhold_from_children(name);
  };
  // Shown blank on some machines with the DMA-BUF renderer.
  for_the_pages("WEBKIT_DISABLE_DMABUF_RENDERER", "1");
  // WebKit's watch over the system's memory re-reads /proc/meminfo and the
  // cgroup's files every few seconds, and with it the pages' processes
  // wake: the most an idle tray application does, to keep a few megabytes
  // of page caches at hand should the system run short.
  for_the_pages("WEBKIT_DISABLE_MEMORY_PRESSURE_MONITOR", "1");
  // The pages' scripts run in JavaScriptCore's interpreter: its JIT
  // compilers held 3 to 4 MB of the web process's own memory, for pages
  // this small, whose scripts start as fast without them.
  for_the_pages("JSC_useJIT", "0");
  // One thread marks their few megabytes of script objects, where by
  // default one per processor starts with the first collection and stays:
  // on eight processors seven threads and half a megabyte fewer in the web
  // process.
  for_the_pages("JSC_numberOfGCMarkers", "1");
  XInitThreads();
  // The launcher's startup id is not for our children: GTK, which keeps it
  // for the display from the moment it is loaded, would take it out of the
  // environment when the display opens.
  unsetenv("DESKTOP_STARTUP_ID");
}

std::unique_ptr<GtkHost> GtkHost::open() {
  prepare_process();
  // Key grabs and window placement exist on X11 only (XWayland on Wayland).
  gdk_set_allowed_backends("x11");
  const auto before_display = std::chrono::steady_clock::now();
  if (!gtk_init_check(nullptr, nullptr)) return nullptr;
  std::unique_ptr<GtkHost> host(new GtkHost());
  Impl& impl = *host->impl_;
  impl.trace_loads = std::getenv("QV_TRACE_PAGE_LOADS") != nullptr;
  impl.opened = before_display;
  impl.context = webkit_web_context_get_default();
  // The web context lives as long as the process: the scheme is registered
  // once and served by the host that is open now.
  g_open_host.store(&impl);
  static bool registered = false;
  if (!registered) {
    registered = true;
    webkit_web_context_register_uri_scheme(impl.context, std::string(kAppScheme).c_str(), serve_scheme, nullptr, nullptr);
    WebKitSecurityManager* security = webkit_web_context_get_security_manager(impl.context);
    webkit_security_manager_register_uri_scheme_as_secure(security, std::string(kAppScheme).c_str());
    webkit_security_manager_register_uri_scheme_as_cors_enabled(security, std::string(kAppScheme).c_str());
  }
  impl.composited = gdk_screen_is_composited(gdk_screen_get_default());
  watch_layout();
  // Asked to end (a session logging out, Ctrl-C in a terminal): leave the loop
  // the ordinary way, so the pages' processes end with us.
  static bool signals = false;
  if (!signals) {
    signals = true;
    g_unix_signal_add(SIGTERM, [](gpointer) -> gboolean { return on_signal(0); }, nullptr);
    g_unix_signal_add(SIGINT, [](gpointer) -> gboolean { return on_signal(130); }, nullptr);
  }
  impl.shortcuts = std::make_unique<gtk::Shortcuts>([h = host.get()](uint32_t id, ShortcutState state) {
    if (h->callbacks().on_shortcut) h->callbacks().on_shortcut(id, state);
  });
  return host;
}

bool GtkHost::on_main_thread() const { return std::this_thread::get_id() == main_id_.load(); }
bool GtkHost::compositing() const { return impl_->composited; }

// ---- loop ----

int GtkHost::drain(void* self) {
  auto* host = static_cast<GtkHost*>(self);
  std::deque<std::function<void()>> tasks;
  {
    std::lock_guard lock(host->mu_);
    tasks.swap(host->queue_);
    host->scheduled_ = false;
  }
  for (auto& t : tasks) t();
  return G_SOURCE_REMOVE;
}

int GtkHost::run_impl() {
  main_id_.store(std::this_thread::get_id());
  if (callbacks().on_ready) callbacks().on_ready();
  bool quit_already;
  {
    std::lock_guard lock(mu_);
    quit_already = quit_;
  }
  if (!quit_already) gtk_main();
  std::deque<std::function<void()>> dropped;
  int code;
  {
    std::lock_guard lock(mu_);
    ended_ = true;
    dropped.swap(queue_);
    code = exit_code_;
  }
  dropped.clear();  // closures that will never run release what they hold
  // Windows go now, on the main thread, so their web processes end with the
  // loop, whichever thread lets go of the application last.
  impl_->tear_down();
  return code;
}

bool GtkHost::post_impl(std::function<void()> task) {
  std::lock_guard lock(mu_);
  if (ended_ || quit_) return false;
  queue_.push_back(std::move(task));
  if (!scheduled_) {
    scheduled_ = true;
    g_idle_add_full(G_PRIORITY_DEFAULT, &GtkHost::drain, this, nullptr);
  }
  return true;
}

void GtkHost::quit_impl(int code) {
  {
    std::lock_guard lock(mu_);
    if (quit_) return;
    quit_ = true;
    exit_code_ = code;
  }
  g_idle_add_full(
      G_PRIORITY_DEFAULT,
      [](gpointer) -> gboolean {
        if (gtk_main_level() > 0) gtk_main_quit();
        return G_SOURCE_REMOVE;
      },
      nullptr, nullptr);
}

// ---- windows ----

qv::Result<void> GtkHost::create_window_impl(const WindowConfig& c) {
  Impl& impl = *impl_;
  auto owned = std::make_unique<Win>();
  Win* w = owned.get();
  w->impl = &impl;
  w->label = c.label;
  w->config = c;

  GtkWidget* win = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  w->window = win;
  gtk_window_set_title(GTK_WINDOW(win), c.title.c_str());
  gtk_window_set_role(GTK_WINDOW(win), c.label.c_str());
  gtk_window_set_default_size(GTK_WINDOW(win), clamp_i32(c.width), clamp_i32(c.height));
  if (!c.resizable) gtk_widget_set_size_request(win, clamp_i32(c.width), clamp_i32(c.height));
  gtk_window_set_resizable(GTK_WINDOW(win), c.resizable);
  gtk_window_set_decorated(GTK_WINDOW(win), c.decorations);
  gtk_window_set_deletable(GTK_WINDOW(win), c.closable);
  // Keep above or below, all workspaces, taskbar and pager, focus: through
  // the native state, which starts as the definition has it.
  w->native.level = c.always_on_top ? kFloatingLevel : c.always_on_bottom ? kBelowNormalLevel : 0;
  w->native.collection_behavior = c.visible_on_all_workspaces ? kCanJoinAllSpaces : 0;
  impl.apply_panel(*w);
  if (c.center) gtk_window_set_position(GTK_WINDOW(win), GTK_WIN_POS_CENTER);
  if (c.min_size || c.max_size) {
    GdkGeometry g{};
    int mask = 0;
    if (c.min_size) {
      g.min_width = clamp_i32(c.min_size->width), g.min_height = clamp_i32(c.min_size->height);
      mask |= GDK_HINT_MIN_SIZE;
    }
    if (c.max_size) {
      g.max_width = clamp_i32(c.max_size->width), g.max_height = clamp_i32(c.max_size->height);
      mask |= GDK_HINT_MAX_SIZE;
    }
    gtk_window_set_geometry_hints(GTK_WINDOW(win), nullptr, &g, GdkWindowHints(mask));
  }
  if (c.position) gtk_window_move(GTK_WINDOW(win), clamp_i32(c.position->x), clamp_i32(c.position->y));

  // A window without decorations has no frame shadow on X11; a decorated
  // one keeps the window manager's. Functions the definition turns off are
  // taken from the frame once the window exists.
  const bool transparent = c.transparent && impl.composited;
  if (c.transparent && !impl.composited && !impl.said_no_compositor) {
    impl.said_no_compositor = true;
    qv::eprintln("no compositing manager is running: transparent windows are drawn opaque");
  }
  if (transparent) {
    if (GdkVisual* rgba = gdk_screen_get_rgba_visual(gtk_widget_get_screen(win))) gtk_widget_set_visual(win, rgba);
    gtk_widget_set_app_paintable(win, TRUE);
  }

  // One content manager per webview: the sender of a message is known. The
  // bridge goes into the top frame of our own pages only.
  w->content = webkit_user_content_manager_new();
  g_signal_connect(w->content, "script-message-with-reply-received::quorvelin", G_CALLBACK(on_script_message), w);
  webkit_user_content_manager_register_script_message_handler_with_reply(w->content, "quorvelin", kBridgeWorld);
  const std::string ours = std::string(kAppOrigin) + "/*";
  const char* const only_ours[] = {ours.c_str(), nullptr};
  for (WebKitUserScript* script :
       {webkit_user_script_new_for_world(bridge_world_script().c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                         WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, kBridgeWorld, only_ours, nullptr),
        webkit_user_script_new(bridge_script(c.label).c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                               WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, only_ours, nullptr)}) {
    webkit_user_content_manager_add_script(w->content, script);
    webkit_user_script_unref(script);
  }

  WebKitSettings* settings = webkit_settings_new();
  webkit_settings_set_enable_javascript(settings, c.javascript_enabled);
  webkit_settings_set_enable_developer_extras(settings, FALSE);
  webkit_settings_set_enable_back_forward_navigation_gestures(settings, FALSE);
  if (c.user_agent) webkit_settings_set_user_agent(settings, c.user_agent->c_str());

  WebKitWebView* related = c.incognito ? nullptr : impl.related();
  GtkWidget* view;
  if (related)
    view = GTK_WIDGET(g_object_new(WEBKIT_TYPE_WEB_VIEW, "related-view", related, "user-content-manager", w->content,
                                   "settings", settings, nullptr));
  else
    view = GTK_WIDGET(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", impl.context, "user-content-manager", w->content,
                                   "settings", settings, "is-ephemeral", gboolean(c.incognito), nullptr));
  g_object_unref(settings);
  w->view = WEBKIT_WEB_VIEW(view);
  if (transparent) {
    // Without a compositor the view keeps its opaque white: clear would be black.
    GdkRGBA clear{0, 0, 0, 0};
    webkit_web_view_set_background_color(w->view, &clear);
  }
  // WebKit follows a link or file dropped on its view: no drop reaches it.
  gtk_drag_dest_unset(view);
  if (c.zoom_hotkeys) g_signal_connect(view, "key-press-event", G_CALLBACK(on_zoom_key), nullptr);
  g_signal_connect(view, "load-changed", G_CALLBACK(on_load_changed), w);
  g_signal_connect(view, "web-process-terminated", G_CALLBACK(on_web_process_gone), w);
  g_signal_connect(view, "decide-policy", G_CALLBACK(on_decide_policy), w);
  g_signal_connect(win, "destroy", G_CALLBACK(on_destroy), w);
  gtk_container_add(GTK_CONTAINER(win), view);
  gtk_widget_show(view);

  impl.windows.emplace(c.label, std::move(owned));
  impl.order.push_back(c.label);

  // The window manager's news of the window's workspace reaches us.
  gtk_widget_add_events(win, GDK_PROPERTY_CHANGE_MASK);
  gtk_widget_realize(win);
  if (GdkWindow* g = gtk_widget_get_window(win)) {
    int functions = GDK_FUNC_MOVE;
    if (c.resizable) functions |= GDK_FUNC_RESIZE;
    if (c.minimizable) functions |= GDK_FUNC_MINIMIZE;
    if (c.maximizable) functions |= GDK_FUNC_MAXIMIZE;
    if (c.closable) functions |= GDK_FUNC_CLOSE;
    gdk_window_set_functions(g, GdkWMFunction(functions));
  }
  if (c.maximized) gtk_window_maximize(GTK_WINDOW(win));
  if (c.fullscreen) gtk_window_fullscreen(GTK_WINDOW(win));

  std::string address = c.url;
  if (!address.starts_with(std::string(kAppScheme) + "://")) {
    while (address.starts_with("/")) address.erase(0, 1);
    address = std::string(kAppOrigin) + "/" + address;
  }
  w->address = address;
  if (c.visible && !related)
    hold_first_show(*w);
  else if (c.visible)
    gtk_widget_show(win);
  if (!c.visible && impl.shown_page_loading())
    impl.deferred.push_back(c.label);
  else
    webkit_web_view_load_uri(w->view, address.c_str());
  return {};
}

bool GtkHost::has_window_impl(std::string_view label) const { return impl_->find(label) != nullptr; }
std::vector<std::string> GtkHost::window_labels_impl() const { return impl_->order; }

void GtkHost::show_impl(std::string_view label) {
  Win* w = impl_->find(label);
  if (!w->held) gtk_widget_show(w->window);
  impl_->shown(*w);
}
void GtkHost::hide_impl(std::string_view label) {
  Win* w = impl_->find(label);
  impl_->stop_holding(*w);
  gtk_widget_hide(w->window);
  // A page still loading in it no longer holds the waiting ones back.
  impl_->load_deferred();
}
void GtkHost::focus_impl(std::string_view label) {
  Win* w = impl_->find(label);
  if (w->held) {
    w->focus_when_let_go = true;
    impl_->shown(*w);
    return;
  }
  gtk_window_present(GTK_WINDOW(w->window));
  impl_->shown(*w);
  gtk_widget_grab_focus(GTK_WIDGET(w->view));
}
void GtkHost::close_impl(std::string_view label) { gtk_widget_destroy(impl_->find(label)->window); }

void GtkHost::set_position_impl(std::string_view label, PhysicalPosition p) {
  Win* w = impl_->find(label);
  const double s = impl_->scale(*w);
  gtk_window_move(GTK_WINDOW(w->window), clamp_i32(p.x / s), clamp_i32(p.y / s));
}

void GtkHost::set_inner_size_impl(std::string_view label, LogicalSize size) {
  Win* w = impl_->find(label);
  const int width = std::max(1, clamp_i32(size.width)), height = std::max(1, clamp_i32(size.height));
  if (!gtk_window_get_resizable(GTK_WINDOW(w->window))) gtk_widget_set_size_request(w->window, width, height);
  gtk_window_resize(GTK_WINDOW(w->window), width, height);
}

PhysicalPosition GtkHost::outer_position_impl(std::string_view label) const {
  Win* w = impl_->find(label);
  int x = 0, y = 0;
  gtk_window_get_position(GTK_WINDOW(w->window), &x, &y);
  const double s = impl_->scale(*w);
  return {clamp_i32(x * s), clamp_i32(y * s)};
}

PhysicalSize GtkHost::inner_size_impl(std::string_view label) const {
  Win* w = impl_->find(label);
  int width = 0, height = 0;
  gtk_window_get_size(GTK_WINDOW(w->window), &width, &height);
  const double s = impl_->scale(*w);
  return {uint32_t(std::max(0, clamp_i32(width * s))), uint32_t(std::max(0, clamp_i32(height * s)))};
}

PhysicalSize GtkHost::outer_size_impl(std::string_view label) const {
  Win* w = impl_->find(label);
  GdkWindow* g = impl_->gdk(*w);
  if (!g || !gtk_widget_get_mapped(w->window)) return inner_size_impl(label);
  GdkRectangle frame{};
  gdk_window_get_frame_extents(g, &frame);
  const double s = impl_->scale(*w);
  return {uint32_t(std::max(0, clamp_i32(frame.width * s))), uint32_t(std::max(0, clamp_i32(frame.height * s)))};
}

bool GtkHost::is_visible_impl(std::string_view label) const { return impl_->shown_or_held(*impl_->find(label)); }
bool GtkHost::is_maximized_impl(std::string_view label) const {
  return gtk_window_is_maximized(GTK_WINDOW(impl_->find(label)->window));
}
std::string GtkHost::title_impl(std::string_view label) const {
  const char* t = gtk_window_get_title(GTK_WINDOW(impl_->find(label)->window));
  return t ? t : "";
}
double GtkHost::scale_factor_impl(std::string_view label) const { return impl_->scale(*impl_->find(label)); }

std::optional<Monitor> GtkHost::current_monitor_impl(std::string_view label) const {
  Win* w = impl_->find(label);
  GdkDisplay* d = gtk_widget_get_display(w->window);
  GdkMonitor* m = nullptr;
  if (GdkWindow* g = impl_->gdk(*w); g && gtk_widget_get_mapped(w->window))
    m = gdk_display_get_monitor_at_window(d, g);
  if (!m) {
    int x = 0, y = 0;
    gtk_window_get_position(GTK_WINDOW(w->window), &x, &y);
    m = gdk_display_get_monitor_at_point(d, x, y);
  }
  if (!m) return std::nullopt;
  return to_monitor(m);
}

void GtkHost::start_dragging_impl(std::string_view label) {
  Win* w = impl_->find(label);
  GdkDisplay* d = gtk_widget_get_display(w->window);
  GdkDevice* pointer = gdk_seat_get_pointer(gdk_display_get_default_seat(d));
  int x = 0, y = 0;
  gdk_device_get_position(pointer, nullptr, &x, &y);
  gtk_window_begin_move_drag(GTK_WINDOW(w->window), GDK_BUTTON_PRIMARY, x, y, gtk_get_current_event_time());
}

void GtkHost::toggle_maximize_impl(std::string_view label) {
  GtkWindow* win = GTK_WINDOW(impl_->find(label)->window);
  if (gtk_window_is_maximized(win))
    gtk_window_unmaximize(win);
  else
    gtk_window_maximize(win);
}

std::vector<Monitor> GtkHost::available_monitors_impl() const {
  std::vector<Monitor> out;
  GdkDisplay* d = gdk_display_get_default();
  for (int i = 0, n = gdk_display_get_n_monitors(d); i < n; ++i) out.push_back(to_monitor(gdk_display_get_monitor(d, i)));
  return out;
}

std::optional<Monitor> GtkHost::primary_monitor_impl() const {
  GdkDisplay* d = gdk_display_get_default();
  GdkMonitor* m = gdk_display_get_primary_monitor(d);
  if (!m && gdk_display_get_n_monitors(d) > 0) m = gdk_display_get_monitor(d, 0);
  if (!m) return std::nullopt;
  return to_monitor(m);
}

PhysicalPosition GtkHost::cursor_position_impl() const {
  GdkDisplay* d = gdk_display_get_default();
  GdkDevice* pointer = gdk_seat_get_pointer(gdk_display_get_default_seat(d));
  int x = 0, y = 0;
  gdk_device_get_position(pointer, nullptr, &x, &y);
  GdkMonitor* m = gdk_display_get_monitor_at_point(d, x, y);
  const int s = m ? gdk_monitor_get_scale_factor(m) : 1;
  return {x * s, y * s};
}

// ---- pages ----

void GtkHost::deliver_to_page_impl(const PageRef& page, std::string message) {
  Win* w = impl_->find(page.webview);
  if (!w || !w->view || w->load != page.load || w->origin != Origin::Local) return;
  // The message is one JSON value, which is also a script expression.
  std::string script = "window.__QUORVELIN_RECEIVE__ && window.__QUORVELIN_RECEIVE__(" + message + ");";
  webkit_web_view_evaluate_javascript(w->view, script.data(), gssize(script.size()), nullptr, nullptr, nullptr, nullptr,
                                      nullptr);
}

// ---- tray ----

qv::Result<void> GtkHost::create_tray_impl(const TrayConfig& config) {
  if (impl_->tray) return qv::fail(fmt::format("a tray icon exists already: {}", impl_->tray->id()));
  auto tray = gtk::Tray::create(config, [this](const std::string& id) {
    if (callbacks().on_menu_item) callbacks().on_menu_item(id);
  });
  if (!tray) return std::unexpected(tray.error());
  impl_->tray = std::move(*tray);
  // The same pixels are every window's icon.
  if (GdkPixbuf* icon = gdk_pixbuf_new_from_data(config.icon_rgba.data(), GDK_COLORSPACE_RGB, TRUE, 8,
                                                 int(config.icon_width), int(config.icon_height),
                                                 int(config.icon_width * 4), nullptr, nullptr)) {
    GdkPixbuf* copy = gdk_pixbuf_copy(icon);
    gtk_window_set_default_icon(copy);
    g_object_unref(copy);
    g_object_unref(icon);
  }
  return {};
}
bool GtkHost::has_tray_impl(std::string_view id) const { return impl_->tray && impl_->tray->id() == id; }
qv::Result<void> GtkHost::set_tray_menu_impl(std::string_view, const MenuModel& menu) { return impl_->tray->set_menu(menu); }
void GtkHost::set_tray_tooltip_impl(std::string_view, std::string_view tooltip) { impl_->tray->set_tooltip(tooltip); }
void GtkHost::update_menu_item_impl(const MenuItemModel& item) {
  if (impl_->tray) impl_->tray->update(item);
}

// ---- shortcuts ----

qv::Result<void> GtkHost::register_shortcut_impl(uint32_t id, const ShortcutSpec& s) {
  if (!impl_->shortcuts) return qv::fail("global shortcuts are not available: the event loop has ended");
  return impl_->shortcuts->add(id, s);
}
void GtkHost::unregister_shortcut_impl(uint32_t id) {
  if (impl_->shortcuts) impl_->shortcuts->remove(id);
}

// ---- the desktop shell's window operations ----

bool GtkHost::set_keep_above(std::string_view label, bool on) {
  Win* w = on_main_thread() ? impl_->find(label) : nullptr;
  if (!w) return false;
  gtk_window_set_keep_above(GTK_WINDOW(w->window), on);
  return true;
}

bool GtkHost::set_accept_focus(std::string_view label, bool on) {
  Win* w = on_main_thread() ? impl_->find(label) : nullptr;
  if (!w) return false;
  gtk_window_set_accept_focus(GTK_WINDOW(w->window), on);
  gtk_window_set_focus_on_map(GTK_WINDOW(w->window), on);
  return true;
}

bool GtkHost::set_all_workspaces(std::string_view label, bool on) {
  Win* w = on_main_thread() ? impl_->find(label) : nullptr;
  if (!w) return false;
  if (on)
    gtk_window_stick(GTK_WINDOW(w->window));
  else
    gtk_window_unstick(GTK_WINDOW(w->window));
  return true;
}

bool GtkHost::set_level(std::string_view label, int level) {
  Win* w = on_main_thread() ? impl_->find(label) : nullptr;
  if (!w) return false;
  gtk_window_set_keep_above(GTK_WINDOW(w->window), level > 0);
  gtk_window_set_keep_below(GTK_WINDOW(w->window), level < 0);
  return true;
}

bool GtkHost::present(std::string_view label) {
  Win* w = on_main_thread() ? impl_->find(label) : nullptr;
  if (!w) return false;
  if (w->held) {
    if (gtk_window_get_accept_focus(GTK_WINDOW(w->window))) w->focus_when_let_go = true;
    impl_->shown(*w);
    return true;
  }
  gtk_widget_show(w->window);
  impl_->shown(*w);
  if (GdkWindow* g = impl_->gdk(*w)) gdk_window_raise(g);
  if (gtk_window_get_accept_focus(GTK_WINDOW(w->window))) gtk_window_present(GTK_WINDOW(w->window));
  return true;
}

std::optional<PhysicalPosition> GtkHost::frame_origin(std::string_view label) const {
  if (!on_main_thread() || !impl_->find(label)) return std::nullopt;
  return outer_position_impl(label);
}

bool GtkHost::set_frame_origin(std::string_view label, PhysicalPosition origin) {
  if (!on_main_thread() || !impl_->find(label)) return false;
  set_position_impl(label, origin);
  return true;
}

namespace {
// Reads the property into `into` unless it is known already.
void read_cardinal(::Window xid, const char* name, KnownProperty& into) {
  if (into.known) return;
  GdkDisplay* display = gdk_display_get_default();
  Display* dpy = GDK_DISPLAY_XDISPLAY(display);
  const Atom atom = gdk_x11_get_xatom_by_name_for_display(display, name);
  Atom type = None;
  int format = 0;
  unsigned long count = 0, after = 0;
  unsigned char* data = nullptr;
  gdk_x11_display_error_trap_push(display);
  into.read_serial = NextRequest(dpy);
  int rc = XGetWindowProperty(dpy, xid, atom, 0, 1, False, XA_CARDINAL, &type, &format, &count, &after, &data);
  gdk_x11_display_error_trap_pop_ignored(display);
  into.value.reset();
  if (rc == Success && type == XA_CARDINAL && format == 32 && count == 1 && data) into.value = *reinterpret_cast<long*>(data);
  if (data) XFree(data);
  into.known = true;
}
}  // namespace

std::optional<int> GtkHost::active_workspace() const {
  if (!on_main_thread()) return std::nullopt;
  take_queued_property_news();
  auto& known = impl_->current_workspace;
  read_cardinal(DefaultRootWindow(GDK_DISPLAY_XDISPLAY(gdk_display_get_default())), "_NET_CURRENT_DESKTOP", known);
  if (!known.value) return std::nullopt;
  return int(*known.value);
}

std::optional<int> GtkHost::workspace_of(std::string_view label) const {
  Win* w = on_main_thread() ? impl_->find(label) : nullptr;
  if (!w) return std::nullopt;
  GdkWindow* g = impl_->gdk(*w);
  if (!g) return std::nullopt;
  take_queued_property_news();
  const unsigned long xid = gdk_x11_window_get_xid(g);
  if (w->workspace_xid != xid) {
    w->workspace_xid = xid;
    w->workspace.known = false;
  }
  read_cardinal(xid, "_NET_WM_DESKTOP", w->workspace);
  if (!w->workspace.value) return std::nullopt;
  return *w->workspace.value == 0xFFFFFFFFl ? -1 : int(*w->workspace.value);
}

bool GtkHost::is_on_active_workspace(std::string_view label) const {
  auto active = active_workspace();
  auto mine = workspace_of(label);
  if (!active || !mine) return true;
  return *mine == -1 || *mine == *active;
}

// ---- the native window layer's hooks ----

qv::Result<void> GtkHost::set_activation_policy_impl(int64_t policy) {
  if (policy < kRegularPolicy || policy > kProhibitedPolicy)
    return qv::fail(fmt::format("unknown activation policy {}", policy));
  impl_->activation_policy = policy;
  for (auto& [_, w] : impl_->windows) impl_->apply_panel(*w);
  return {};
}

qv::Result<NativeWindowState> GtkHost::native_state_impl(std::string_view label) const {
  return impl_->find(label)->native;
}

qv::Result<void> GtkHost::set_native_state_impl(std::string_view label, const NativeWindowState& state) {
  Win* w = impl_->find(label);
  w->native = state;
  impl_->apply_panel(*w);
  return {};
}

qv::Result<void> GtkHost::order_front_regardless_impl(std::string_view label) {
  Win* w = impl_->find(label);
  if (w->held) {
    // Mapped in front, without the focus, once it is let go.
    impl_->shown(*w);
    return {};
  }
  if (!gtk_widget_get_visible(w->window)) map_without_focus(w->window);
  impl_->shown(*w);
  if (GdkWindow* g = impl_->gdk(*w)) {
    // In front on the workspace the user is looking at. One made sticky a
    // moment ago is on it already, though GDK may not know yet (it learns
    // from the window manager) and would move it back to one workspace.
    if (!(w->applied && w->applied->sticky)) gdk_x11_window_move_to_current_desktop(g);
    gdk_window_raise(g);
  }
  return {};
}

bool GtkHost::is_on_active_space_impl(std::string_view label) const { return is_on_active_workspace(label); }

_GtkWidget* GtkHost::native_window(std::string_view label) const {
  Win* w = on_main_thread() ? impl_->find(label) : nullptr;
  return w ? w->window : nullptr;
}
_WebKitWebView* GtkHost::webview(std::string_view label) const {
  Win* w = on_main_thread() ? impl_->find(label) : nullptr;
  return w ? w->view : nullptr;
}
bool GtkHost::page_loaded(std::string_view label) const {
  Win* w = on_main_thread() ? impl_->find(label) : nullptr;
  return w && w->loaded;
}

}  // namespace fw
