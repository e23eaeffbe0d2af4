#pragma once

#include <gtk/gtk.h>

#include <array>

#include "common/GPtr.hpp"
#include "shell/ResizeZones.hpp"

namespace lumvex {

// A GtkOverlay for the window's content that keeps the resize zones as parts of its own, out of
// the list of its children and so out of the accessibility tree. Floating, as gtk_overlay_new's.
GtkWidget* createFramedOverlay();

// Resize zones of the window's own, inside the visible edge of its content: invisible widgets over
// the page along the edges and corners, each with the desktop's resize cursor, that hand a primary
// press to the window manager or compositor as a resize from their edge. They work the same with
// and without a compositing manager on X11 and under Wayland, where an undecorated window has no
// other resize edges. They are taken away while the window is maximised, full screen or tiled, and
// the page then gets those clicks. Main thread only.
class ResizeFrame {
 public:
  // Adds the zones to `overlay` (which fills `window`, made by createFramedOverlay) above
  // everything added before them.
  ResizeFrame(GtkWindow* window, GtkOverlay* overlay);
  ~ResizeFrame();
  ResizeFrame(const ResizeFrame&) = delete;
  ResizeFrame& operator=(const ResizeFrame&) = delete;

 private:
  struct Zone {
    ResizeEdge edge = ResizeEdge::NorthWest;
    GObjectPtr<GtkWidget> widget;
  };

  static gboolean place(GtkOverlay* overlay, GtkWidget* widget, GdkRectangle* allocation, gpointer self);
  static void realized(GtkWidget* widget, gpointer self);
  static gboolean pressed(GtkWidget* widget, GdkEventButton* event, gpointer self);
  static gboolean stateChanged(GtkWidget* window, GdkEventWindowState* event, gpointer self);
  [[nodiscard]] const Zone* zoneOf(GtkWidget* widget) const;

  GObjectPtr<GtkWidget> window_;
  GObjectPtr<GtkWidget> overlay_;
  std::array<Zone, kZoneCount> zones_;
};

}  // namespace lumvex
