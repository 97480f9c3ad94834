// Another application for the desktop tests: one window "qv-text-field"
// holding a GTK text field. Arguments: a folder to report in and the
// field's first text. Whenever the window gets the focus the field takes it
// and selects all its text, and "ready" is written; every change of the
// text is written whole to "text"; every key press reaches "keys" as one
// line "<keyval name> <state> <CLOCK_MONOTONIC ns>" (a paste keystroke's
// arrival, for measurements). Files are replaced by rename, or appended
// line by line, so a reader never sees half of one.

#include <gtk/gtk.h>

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <ctime>
#include <string>

namespace {

std::string g_dir;

void write_now(const std::string& name, const std::string& text) {
  const std::string path = g_dir + "/" + name, tmp = path + ".tmp";
  if (FILE* f = std::fopen(tmp.c_str(), "wb")) {
    std::fwrite(text.data(), 1, text.size(), f);
    std::fclose(f);
    std::rename(tmp.c_str(), path.c_str());
  }
}

gboolean on_key(GtkWidget*, GdkEventKey* event, gpointer) {
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  const char* name = gdk_keyval_name(event->keyval);
  char line[160];
  int n = std::snprintf(line, sizeof line, "%s %u %lld\n", name ? name : "?", event->state,
                        static_cast<long long>(now.tv_sec) * 1000000000LL + now.tv_nsec);
  int fd = ::open((g_dir + "/keys").c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
  if (fd >= 0) {
    (void)!::write(fd, line, static_cast<size_t>(n));
    ::close(fd);
  }
  return FALSE;
}

}  // namespace

int main(int argc, char** argv) {
  if (!gtk_init_check(&argc, &argv) || argc < 2) {
    std::fprintf(stderr, "usage: qv_text_field DIR [TEXT] (with a display)\n");
    return 2;
  }
  g_dir = argv[1];
  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_title(GTK_WINDOW(window), "qv-text-field");
  gtk_window_move(GTK_WINDOW(window), 40, 40);
  GtkWidget* entry = gtk_entry_new();
  gtk_container_add(GTK_CONTAINER(window), entry);
  gtk_entry_set_text(GTK_ENTRY(entry), argc > 2 ? argv[2] : "");
  g_signal_connect(entry, "changed", G_CALLBACK(+[](GtkEditable* e, gpointer) {
                     write_now("text", gtk_entry_get_text(GTK_ENTRY(e)));
                   }),
                   nullptr);
  g_signal_connect(window, "key-press-event", G_CALLBACK(on_key), nullptr);
  g_signal_connect(window, "focus-in-event", G_CALLBACK(+[](GtkWidget*, GdkEvent*, gpointer entry) -> gboolean {
                     gtk_widget_grab_focus(GTK_WIDGET(entry));
                     gtk_editable_select_region(GTK_EDITABLE(entry), 0, -1);
                     write_now("ready", "1");
                     return FALSE;
                   }),
                   entry);
  g_signal_connect(window, "destroy", G_CALLBACK(gtk_main_quit), nullptr);
  gtk_widget_show_all(window);
  gtk_main();
  return 0;
}
