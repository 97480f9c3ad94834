// Preloaded (LD_PRELOAD) into the real executable by the desktop tests, so
// that a test can run script in one of its pages as a script of that page
// would (a compromised dependency, an injected element). Nothing of it is
// part of the application.
//
// The folder in QV_PAGE_EVAL_DIR takes requests: a file "<n>.js" whose first
// line is the window's label and whose rest is a script; the answer is
// "<n>.json", the script's value as JSON text ("undefined" when it has
// none), or a text beginning "error: ". Both are written whole (rename).
// The folder is read on the main loop, where GTK and WebKit live.

#include "tests/support/script_value.hpp"

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <dirent.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace {

// Plain data: the constructor below may run before this file's dynamic
// initialisation would.
char* g_dir = nullptr;

void write_whole(const std::string& path, const std::string& text) {
  const std::string tmp = path + ".tmp";
  if (FILE* f = std::fopen(tmp.c_str(), "wb")) {
    std::fwrite(text.data(), 1, text.size(), f);
    std::fclose(f);
    std::rename(tmp.c_str(), path.c_str());
  }
}

// The host names each toplevel after its window's label (the X role).
WebKitWebView* view_of(const std::string& label) {
  WebKitWebView* found = nullptr;
  GList* all = gtk_window_list_toplevels();
  for (GList* l = all; l && !found; l = l->next) {
    GtkWindow* w = GTK_WINDOW(l->data);
    const char* role = gtk_window_get_role(w);
    GtkWidget* child = gtk_bin_get_child(GTK_BIN(w));
    if (role && label == role && child && WEBKIT_IS_WEB_VIEW(child)) found = WEBKIT_WEB_VIEW(child);
  }
  g_list_free(all);
  return found;
}

void on_evaluated(GObject* source, GAsyncResult* result, gpointer data) {
  std::string* out_path = static_cast<std::string*>(data);
  GError* err = nullptr;
  JSCValue* v = webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(source), result, &err);
  write_whole(*out_path, qv::testing::script_value_text(v, err));
  delete out_path;
}

gboolean poll_requests(gpointer) {
  if (!gdk_display_get_default()) return G_SOURCE_CONTINUE;  // GTK is not up yet
  std::vector<std::string> requests;
  if (DIR* d = opendir(g_dir)) {
    while (dirent* e = readdir(d)) {
      const std::string name = e->d_name;
      if (name.size() > 3 && name.ends_with(".js")) requests.push_back(name);
    }
    closedir(d);
  }
  for (const auto& name : requests) {
    const std::string path = std::string(g_dir) + "/" + name;
    std::ifstream in(path, std::ios::binary);
    std::string label;
    std::getline(in, label);
    std::ostringstream rest;
    rest << in.rdbuf();
    const std::string script = rest.str();
    std::remove(path.c_str());
    auto* out_path = new std::string(std::string(g_dir) + "/" + name.substr(0, name.size() - 3) + ".json");
    WebKitWebView* view = view_of(label);
    if (!view) {
      write_whole(*out_path, "error: no page in window " + label);
      delete out_path;
      continue;
    }
    webkit_web_view_evaluate_javascript(view, script.data(), gssize(script.size()), nullptr, nullptr, nullptr,
                                        on_evaluated, out_path);
  }
  return G_SOURCE_CONTINUE;
}

__attribute__((constructor)) void start() {
  const char* dir = std::getenv("QV_PAGE_EVAL_DIR");
  // Only the program the test started; its children (xdg-open, the
  // browser) inherit the environment but have no pages.
  unsetenv("LD_PRELOAD");
  if (!dir || !*dir) return;
  g_dir = strdup(dir);
  g_timeout_add(50, poll_requests, nullptr);
}

}  // namespace
