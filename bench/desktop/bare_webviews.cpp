// The yardsticks of the desktop figures: the least WebKitGTK programs with
// the application's windows, one web process shared through related views.
//
//   qv_bare_webviews          the three windows (a 64 x 64 transparent float
//                             shown, a hidden 200 x 44 island, a hidden
//                             320 x 480 main panel), a small page in each;
//   qv_bare_webviews DIST     the windows the application opens at start (the
//                             float shown, the island hidden) with the
//                             application's own built pages, read from DIST
//                             and served through a URI scheme of their own
//                             as the application serves its asset table;
//   qv_bare_webviews DIST all the same pages in all three windows.
//
// Each reports on standard error, as the application does with
// QV_TRACE_PAGE_LOADS set, when the float's page has loaded.
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

const char* kPage =
    "<!doctype html><html><head><style>html,body{margin:0;background:transparent}</style></head>"
    "<body><div id=root></div><script>document.getElementById('root').textContent='';</script></body></html>";

constexpr const char* kScheme = "bare-app";
std::string g_dist;

const char* mime_of(const std::string& path) {
  auto ends = [&](const char* s) { return path.size() >= std::strlen(s) && path.ends_with(s); };
  if (ends(".html")) return "text/html";
  if (ends(".js")) return "text/javascript";
  if (ends(".css")) return "text/css";
  if (ends(".png")) return "image/png";
  return "application/octet-stream";
}

// "bare-app://localhost/<path>?<query>" is the file <path> below the folder.
void serve(WebKitURISchemeRequest* request, gpointer) {
  std::string path = webkit_uri_scheme_request_get_path(request);
  if (path.empty() || path == "/") path = "/index.html";
  gchar* bytes = nullptr;
  gsize size = 0;
  if (path.find("..") != std::string::npos || !g_file_get_contents((g_dist + path).c_str(), &bytes, &size, nullptr)) {
    GError* err = g_error_new(g_quark_from_static_string("bare-app"), 404, "%s is not served", path.c_str());
    webkit_uri_scheme_request_finish_error(request, err);
    g_error_free(err);
    return;
  }
  GInputStream* stream = g_memory_input_stream_new_from_data(bytes, gssize(size), g_free);
  WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream, gint64(size));
  webkit_uri_scheme_response_set_content_type(response, mime_of(path));
  webkit_uri_scheme_request_finish_with_response(request, response);
  g_object_unref(response);
  g_object_unref(stream);
}

void loaded(WebKitWebView*, WebKitLoadEvent event, gpointer label) {
  if (event == WEBKIT_LOAD_FINISHED) std::fprintf(stderr, "bare: page of %s loaded\n", static_cast<const char*>(label));
}

WebKitWebView* window(const char* label, const char* page, int width, int height, bool visible, WebKitWebView* related) {
  GtkWidget* win = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_default_size(GTK_WINDOW(win), width, height);
  gtk_window_set_decorated(GTK_WINDOW(win), FALSE);
  GdkScreen* screen = gtk_widget_get_screen(win);
  if (GdkVisual* rgba = gdk_screen_get_rgba_visual(screen); rgba && gdk_screen_is_composited(screen)) {
    gtk_widget_set_visual(win, rgba);
    gtk_widget_set_app_paintable(win, TRUE);
  }
  GtkWidget* view = related ? webkit_web_view_new_with_related_view(related) : webkit_web_view_new();
  GdkRGBA clear{0, 0, 0, 0};
  webkit_web_view_set_background_color(WEBKIT_WEB_VIEW(view), &clear);
  g_signal_connect(view, "load-changed", G_CALLBACK(loaded), const_cast<char*>(label));
  gtk_container_add(GTK_CONTAINER(win), view);
  gtk_widget_show(view);
  if (g_dist.empty())
    webkit_web_view_load_html(WEBKIT_WEB_VIEW(view), kPage, "about:blank");
  else
    webkit_web_view_load_uri(WEBKIT_WEB_VIEW(view), (std::string(kScheme) + "://localhost/" + page).c_str());
  if (visible) gtk_widget_show(win);
  return WEBKIT_WEB_VIEW(view);
}

}  // namespace

int main(int argc, char** argv) {
  setenv("WEBKIT_DISABLE_DMABUF_RENDERER", "1", 0);
  gtk_init(&argc, &argv);
  const bool all = argc > 2 && std::string_view(argv[2]) == "all";
  if (argc > 1) {
    g_dist = argv[1];
    WebKitWebContext* context = webkit_web_context_get_default();
    webkit_web_context_register_uri_scheme(context, kScheme, serve, nullptr, nullptr);
    WebKitSecurityManager* security = webkit_web_context_get_security_manager(context);
    webkit_security_manager_register_uri_scheme_as_secure(security, kScheme);
    webkit_security_manager_register_uri_scheme_as_cors_enabled(security, kScheme);
  }
  WebKitWebView* first = window("float", "index.html?view=float", 64, 64, true, nullptr);
  window("island", "index.html?view=island", 200, 44, false, first);
  if (g_dist.empty() || all) window("main", "index.html", 320, 480, false, first);
  gtk_main();
  return 0;
}
