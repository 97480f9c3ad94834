// The yardstick of the desktop figures: the least WebKitGTK program with the
// application's three windows (a 64 x 64 transparent float shown, a hidden
// 200 x 44 island, a 320 x 480 main panel), one web process shared through
// related views, and a small page in each. It reports, like the application
// with QV_TRACE_PAGE_LOADS set, when the float's page has loaded.
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <cstdio>
#include <cstdlib>

namespace {

const char* kPage =
    "<!doctype html><html><head><style>html,body{margin:0;background:transparent}</style></head>"
    "<body><div id=root></div><script>document.getElementById('root').textContent='';</script></body></html>";

void loaded(WebKitWebView*, WebKitLoadEvent event, gpointer label) {
  if (event == WEBKIT_LOAD_FINISHED) std::fprintf(stderr, "bare: page of %s loaded\n", static_cast<const char*>(label));
}

WebKitWebView* window(const char* label, int width, int height, bool visible, WebKitWebView* related) {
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
  webkit_web_view_load_html(WEBKIT_WEB_VIEW(view), kPage, "about:blank");
  if (visible) gtk_widget_show(win);
  return WEBKIT_WEB_VIEW(view);
}

}  // namespace

int main(int argc, char** argv) {
  setenv("WEBKIT_DISABLE_DMABUF_RENDERER", "1", 0);
  gtk_init(&argc, &argv);
  WebKitWebView* first = window("float", 64, 64, true, nullptr);
  window("island", 200, 44, false, first);
  window("main", 320, 480, false, first);
  gtk_main();
  return 0;
}
