#pragma once

#include <gtk/gtk.h>

namespace lumvex {

// The transparent strip across the top of the window. A double click toggles maximise; a
// single or triple press followed by a move drags the window. Presses on the strip never
// reach the page underneath. It carries the window buttons (laid out by the desktop's
// gtk-decoration-layout) and the menu button.
namespace dragstrip {
inline constexpr int kHeight = 44;
}  // namespace dragstrip

// Maximises a window, or restores a maximised one.
void toggleMaximised(GtkWindow* window);

// Builds the strip; `menuButton` (may be null) is packed at its end. The returned widget is
// floating and owned by whatever container it is added to.
GtkWidget* createDragStrip(GtkWidget* menuButton);

}  // namespace lumvex
