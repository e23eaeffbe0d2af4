/* The engine's limit for the side-by-side start-up benchmark: a bare WebKitGTK viewer, a
 * GtkWindow holding one WebKitWebView at the shell's content size, loading the URL it is given.
 * Nothing else: no menu, no fade, no server of its own, no single-instance check. */
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

int main(int argc, char** argv) {
  gtk_init(&argc, &argv);
  if (argc != 2) {
    g_printerr("usage: %s URL\n", argv[0]);
    return 2;
  }
  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_title(GTK_WINDOW(window), "bench-viewer");
  gtk_window_set_default_size(GTK_WINDOW(window), 1360, 880);
  GtkWidget* web = webkit_web_view_new();
  gtk_container_add(GTK_CONTAINER(window), web);
  g_signal_connect(window, "destroy", G_CALLBACK(gtk_main_quit), NULL);
  webkit_web_view_load_uri(WEBKIT_WEB_VIEW(web), argv[1]);
  gtk_widget_show_all(window);
  gtk_main();
  return 0;
}
