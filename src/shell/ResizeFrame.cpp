#include "shell/ResizeFrame.hpp"

namespace lumvex {
namespace {

// The overlay that carries the resize zones as parts of its own: GTK lays them out, draws and
// maps them as any child, but a list of the overlay's children (gtk_container_get_children, which
// the accessibility tree is read from) leaves them out, as it leaves out the inner parts of any
// GTK widget. To a screen reader they are not there: they are an edge of the window, not controls.
constexpr const char* kZonePart = "lumvex-resize-zone";
gpointer framedOverlayParent = nullptr;  // GtkOverlay's class, set once the type is registered

bool isZonePart(GtkWidget* child) { return g_object_get_data(G_OBJECT(child), kZonePart) != nullptr; }

struct OuterChildren {
  GtkCallback callback;
  gpointer data;
};

void onlyOuter(GtkWidget* child, gpointer data) {
  const auto* outer = static_cast<const OuterChildren*>(data);
  if (!isZonePart(child)) outer->callback(child, outer->data);
}

void framedForall(GtkContainer* container, gboolean includeInternals, GtkCallback callback, gpointer data) {
  auto* overlayClass = GTK_CONTAINER_CLASS(framedOverlayParent);
  if (includeInternals) {
    overlayClass->forall(container, TRUE, callback, data);
    return;
  }
  OuterChildren outer{callback, data};
  overlayClass->forall(container, FALSE, onlyOuter, &outer);
}

void destroyPart(GtkWidget* child, gpointer) {
  if (isZonePart(child)) gtk_widget_destroy(child);
}

// A container's destroy ends only the children that it lists; its parts go here.
void framedDestroy(GtkWidget* widget) {
  GTK_CONTAINER_CLASS(framedOverlayParent)->forall(GTK_CONTAINER(widget), TRUE, destroyPart, nullptr);
  GTK_WIDGET_CLASS(framedOverlayParent)->destroy(widget);
}

void framedOverlayClassInit(gpointer overlayClass, gpointer) {
  framedOverlayParent = g_type_class_peek_parent(overlayClass);
  GTK_CONTAINER_CLASS(overlayClass)->forall = framedForall;
  GTK_WIDGET_CLASS(overlayClass)->destroy = framedDestroy;
}

GType framedOverlayType() {
  static const GType type = g_type_register_static_simple(GTK_TYPE_OVERLAY, "LumvexFramedOverlay",
                                                          sizeof(GtkOverlayClass), framedOverlayClassInit,
                                                          sizeof(GtkOverlay), nullptr, GTypeFlags{});
  return type;
}


GdkWindowEdge gdkEdge(ResizeEdge edge) {
  switch (edge) {
    case ResizeEdge::NorthWest:
      return GDK_WINDOW_EDGE_NORTH_WEST;
    case ResizeEdge::North:
      return GDK_WINDOW_EDGE_NORTH;
    case ResizeEdge::NorthEast:
      return GDK_WINDOW_EDGE_NORTH_EAST;
    case ResizeEdge::East:
      return GDK_WINDOW_EDGE_EAST;
    case ResizeEdge::SouthEast:
      return GDK_WINDOW_EDGE_SOUTH_EAST;
    case ResizeEdge::South:
      return GDK_WINDOW_EDGE_SOUTH;
    case ResizeEdge::SouthWest:
      return GDK_WINDOW_EDGE_SOUTH_WEST;
    case ResizeEdge::West:
      return GDK_WINDOW_EDGE_WEST;
  }
  return GDK_WINDOW_EDGE_SOUTH_EAST;
}

ResizeState::Side side(GdkWindowState state, GdkWindowState tiled, GdkWindowState resizable) {
  return {(state & tiled) != 0, (state & resizable) != 0};
}

ResizeState resizeState(GdkWindowState state) {
  ResizeState resize;
  resize.maximized = (state & GDK_WINDOW_STATE_MAXIMIZED) != 0;
  resize.fullscreen = (state & GDK_WINDOW_STATE_FULLSCREEN) != 0;
  resize.tiled = (state & GDK_WINDOW_STATE_TILED) != 0;
  resize.top = side(state, GDK_WINDOW_STATE_TOP_TILED, GDK_WINDOW_STATE_TOP_RESIZABLE);
  resize.right = side(state, GDK_WINDOW_STATE_RIGHT_TILED, GDK_WINDOW_STATE_RIGHT_RESIZABLE);
  resize.bottom = side(state, GDK_WINDOW_STATE_BOTTOM_TILED, GDK_WINDOW_STATE_BOTTOM_RESIZABLE);
  resize.left = side(state, GDK_WINDOW_STATE_LEFT_TILED, GDK_WINDOW_STATE_LEFT_RESIZABLE);
  return resize;
}

}  // namespace

GtkWidget* createFramedOverlay() { return GTK_WIDGET(g_object_new(framedOverlayType(), nullptr)); }

ResizeFrame::ResizeFrame(GtkWindow* window, GtkOverlay* overlay)
    : window_(retainGObject(GTK_WIDGET(window))), overlay_(retainGObject(GTK_WIDGET(overlay))) {
  // Only the edges are taken from this layout: the rectangles follow the overlay's size (`place`).
  const ZoneLayout layout = resizeZones(0, 0);
  for (std::size_t i = 0; i < zones_.size(); ++i) {
    // An event box without a window of its own draws nothing; the overlay gives each of its
    // children an input window of the child's size, which catches the presses above the page.
    GtkWidget* box = gtk_event_box_new();
    gtk_widget_set_name(box, kZonePart);
    g_object_set_data(G_OBJECT(box), kZonePart, GINT_TO_POINTER(1));
    gtk_event_box_set_visible_window(GTK_EVENT_BOX(box), FALSE);
    gtk_widget_add_events(box, GDK_BUTTON_PRESS_MASK);
    gtk_widget_set_no_show_all(box, TRUE);  // shown and hidden with the window state only
    zones_[i] = Zone{layout[i].edge, retainGObject(box)};
    g_signal_connect(box, "realize", G_CALLBACK(realized), this);
    g_signal_connect(box, "button-press-event", G_CALLBACK(pressed), this);
    gtk_overlay_add_overlay(overlay, box);
    gtk_widget_show(box);
  }
  g_signal_connect(overlay, "get-child-position", G_CALLBACK(place), this);
  g_signal_connect(window, "window-state-event", G_CALLBACK(stateChanged), this);
}

ResizeFrame::~ResizeFrame() {
  g_signal_handlers_disconnect_by_data(window_.get(), this);
  g_signal_handlers_disconnect_by_data(overlay_.get(), this);
  for (const Zone& zone : zones_) {
    g_signal_handlers_disconnect_by_data(zone.widget.get(), this);
    if (gtk_widget_get_parent(zone.widget.get()) == overlay_.get()) {
      gtk_container_remove(GTK_CONTAINER(overlay_.get()), zone.widget.get());
    }
  }
}

const ResizeFrame::Zone* ResizeFrame::zoneOf(GtkWidget* widget) const {
  for (const Zone& zone : zones_) {
    if (zone.widget.get() == widget) return &zone;
  }
  return nullptr;
}

gboolean ResizeFrame::place(GtkOverlay* overlay, GtkWidget* widget, GdkRectangle* allocation, gpointer self) {
  const auto* frame = static_cast<const ResizeFrame*>(self);
  const Zone* zone = frame->zoneOf(widget);
  if (!zone) return FALSE;  // the overlay places its other children itself
  GtkAllocation area;
  gtk_widget_get_allocation(GTK_WIDGET(overlay), &area);
  const ZoneRect rect = resizeZones(area.width, area.height)[static_cast<std::size_t>(zone - frame->zones_.data())].rect;
  *allocation = GdkRectangle{rect.x, rect.y, rect.width, rect.height};
  return TRUE;
}

void ResizeFrame::realized(GtkWidget* widget, gpointer self) {
  const Zone* zone = static_cast<const ResizeFrame*>(self)->zoneOf(widget);
  // The window under the zone is the overlay's input window for it alone; the event box's own
  // input window inherits its cursor.
  GdkWindow* area = gtk_widget_get_window(widget);
  if (!zone || !area) return;
  if (const auto cursor =
          adoptGObject(gdk_cursor_new_from_name(gtk_widget_get_display(widget), resizeCursorName(zone->edge)))) {
    gdk_window_set_cursor(area, cursor.get());
  }
}

gboolean ResizeFrame::pressed(GtkWidget* widget, GdkEventButton* event, gpointer self) {
  const auto* frame = static_cast<const ResizeFrame*>(self);
  const Zone* zone = frame->zoneOf(widget);
  if (!zone) return FALSE;
  if (event->type == GDK_BUTTON_PRESS && event->button == GDK_BUTTON_PRIMARY) {
    // The press's own button, position and time: the window manager resizes from there, and a
    // Wayland compositor accepts the request only for the press that is still held.
    gtk_window_begin_resize_drag(GTK_WINDOW(frame->window_.get()), gdkEdge(zone->edge),
                                 static_cast<gint>(event->button), static_cast<gint>(event->x_root),
                                 static_cast<gint>(event->y_root), event->time);
  }
  return TRUE;  // presses in a zone never reach the page, as on a desktop's own border
}

gboolean ResizeFrame::stateChanged(GtkWidget*, GdkEventWindowState* event, gpointer self) {
  const ResizeState state = resizeState(event->new_window_state);
  for (const Zone& zone : static_cast<const ResizeFrame*>(self)->zones_) {
    gtk_widget_set_visible(zone.widget.get(), zoneOffered(zone.edge, state));
  }
  return FALSE;
}

}  // namespace lumvex
