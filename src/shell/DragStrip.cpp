#include "shell/DragStrip.hpp"

#include <memory>

namespace lumvex {
namespace {

// A press that may still become a drag.
struct PendingDrag {
  bool armed = false;
  int button = 0;
  double rootX = 0;
  double rootY = 0;
  guint32 time = 0;
};

GtkWindow* toplevelOf(GtkWidget* widget) {
  GtkWidget* top = gtk_widget_get_toplevel(widget);
  return gtk_widget_is_toplevel(top) ? GTK_WINDOW(top) : nullptr;
}

gboolean buttonPressed(GtkWidget* strip, GdkEventButton* event, gpointer data) {
  auto* pending = static_cast<PendingDrag*>(data);
  GtkWindow* window = toplevelOf(strip);
  if (event->button == GDK_BUTTON_SECONDARY && event->type == GDK_BUTTON_PRESS && window) {
    // As on any title bar: the window manager's menu for the window, where it offers one.
    gdk_window_show_window_menu(gtk_widget_get_window(GTK_WIDGET(window)), reinterpret_cast<GdkEvent*>(event));
    return TRUE;
  }
  if (event->button != GDK_BUTTON_PRIMARY) return TRUE;  // the page never sees strip presses
  if (event->type == GDK_2BUTTON_PRESS) {
    pending->armed = false;
    if (window) toggleMaximised(window);
    return TRUE;
  }
  // A single press, or a triple one: a drag starts once the pointer moves.
  *pending = PendingDrag{true, static_cast<int>(event->button), event->x_root, event->y_root, event->time};
  return TRUE;
}

gboolean buttonReleased(GtkWidget*, GdkEventButton*, gpointer data) {
  static_cast<PendingDrag*>(data)->armed = false;
  return TRUE;
}

gboolean pointerMoved(GtkWidget* strip, GdkEventMotion* event, gpointer data) {
  auto* pending = static_cast<PendingDrag*>(data);
  if (!pending->armed || !(event->state & GDK_BUTTON1_MASK)) return FALSE;
  // A press becomes a window drag only once the pointer has gone past the desktop's drag
  // threshold: starting the drag on the press itself would swallow the second press of a double
  // click.
  if (!gtk_drag_check_threshold(strip, static_cast<gint>(pending->rootX), static_cast<gint>(pending->rootY),
                                static_cast<gint>(event->x_root), static_cast<gint>(event->y_root))) {
    return TRUE;
  }
  pending->armed = false;
  if (GtkWindow* window = toplevelOf(strip)) {
    // The press's own position and time: the window manager moves the window from there.
    gtk_window_begin_move_drag(window, pending->button, static_cast<gint>(pending->rootX),
                               static_cast<gint>(pending->rootY), pending->time);
  }
  return TRUE;
}

void freePendingDrag(gpointer data, GClosure*) {
  std::unique_ptr<PendingDrag> owned(static_cast<PendingDrag*>(data));
}

}  // namespace

void toggleMaximised(GtkWindow* window) {
  if (gtk_window_is_maximized(window)) {
    gtk_window_unmaximize(window);
  } else {
    gtk_window_maximize(window);
  }
}

GtkWidget* createDragStrip(GtkWidget* menuButton) {
  // The event box catches every press in the strip that no button takes; the header bar
  // provides the desktop's own window buttons, drawn transparent over the page.
  GtkWidget* strip = gtk_event_box_new();
  gtk_widget_set_name(strip, "lumvex-drag-strip");
  gtk_event_box_set_visible_window(GTK_EVENT_BOX(strip), FALSE);
  gtk_widget_add_events(strip, GDK_BUTTON_PRESS_MASK | GDK_BUTTON_RELEASE_MASK | GDK_POINTER_MOTION_MASK);
  gtk_widget_set_size_request(strip, -1, dragstrip::kHeight);
  gtk_widget_set_hexpand(strip, TRUE);
  gtk_widget_set_valign(strip, GTK_ALIGN_START);
  gtk_widget_set_halign(strip, GTK_ALIGN_FILL);

  GtkWidget* bar = gtk_header_bar_new();
  gtk_header_bar_set_show_close_button(GTK_HEADER_BAR(bar), TRUE);
  gtk_style_context_add_class(gtk_widget_get_style_context(bar), "lumvex-strip-bar");
  gtk_widget_set_size_request(bar, -1, dragstrip::kHeight);
  if (menuButton) gtk_header_bar_pack_end(GTK_HEADER_BAR(bar), menuButton);
  gtk_container_add(GTK_CONTAINER(strip), bar);

  auto pending = std::make_unique<PendingDrag>();
  g_signal_connect(strip, "button-press-event", G_CALLBACK(buttonPressed), pending.get());
  g_signal_connect(strip, "button-release-event", G_CALLBACK(buttonReleased), pending.get());
  // The last handler owns the pending press; it goes with the strip.
  g_signal_connect_data(strip, "motion-notify-event", G_CALLBACK(pointerMoved), pending.release(),
                        freePendingDrag, GConnectFlags{});
  return strip;
}

}  // namespace lumvex
