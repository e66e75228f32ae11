// A window that offers a URI list to drag, for the shell's drop test: each
// argument is one entry, an absolute path as its file URI and anything
// else as it is. The window stands at the screen's right edge, clear of
// the program's first window, with the title "orvalin drag source".
//
// usage: orvalin_drag_source ENTRY...
#include <gtk/gtk.h>

#include <cstdio>
#include <string>
#include <vector>

namespace {

void on_get(GtkWidget*, GdkDragContext*, GtkSelectionData* sel, guint, guint, gpointer data) {
  std::vector<gchar*> list;
  for (std::string& u : *static_cast<std::vector<std::string>*>(data)) list.push_back(u.data());
  list.push_back(nullptr);
  gtk_selection_data_set_uris(sel, list.data());
}

}  // namespace

int main(int argc, char** argv) {
  gtk_init(&argc, &argv);
  std::vector<std::string> uris;
  for (int i = 1; i < argc; ++i) {
    if (argv[i][0] == '/') {
      gchar* uri = g_filename_to_uri(argv[i], nullptr, nullptr);
      if (uri == nullptr) {
        std::fprintf(stderr, "orvalin_drag_source: no URI for %s\n", argv[i]);
        return 2;
      }
      uris.emplace_back(uri);
      g_free(uri);
    } else {
      uris.emplace_back(argv[i]);
    }
  }
  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_title(GTK_WINDOW(window), "orvalin drag source");
  gtk_window_set_default_size(GTK_WINDOW(window), 200, 120);
  GdkRectangle screen{0, 0, 1600, 1000};
  if (GdkMonitor* m = gdk_display_get_monitor(gdk_display_get_default(), 0)) gdk_monitor_get_geometry(m, &screen);
  gtk_window_move(GTK_WINDOW(window), screen.x + screen.width - 240, screen.y + 40);
  GtkWidget* box = gtk_event_box_new();
  gtk_container_add(GTK_CONTAINER(box), gtk_label_new("drag me"));
  gtk_container_add(GTK_CONTAINER(window), box);
  static const GtkTargetEntry kTargets[] = {{const_cast<gchar*>("text/uri-list"), 0, 0}};
  gtk_drag_source_set(box, GDK_BUTTON1_MASK, kTargets, 1, GDK_ACTION_COPY);
  g_signal_connect(box, "drag-data-get", G_CALLBACK(on_get), &uris);
  g_signal_connect(window, "destroy", G_CALLBACK(gtk_main_quit), nullptr);
  gtk_widget_show_all(window);
  gtk_main();
  return 0;
}
