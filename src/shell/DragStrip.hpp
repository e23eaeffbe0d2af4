#pragma once

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include "shell/StripBehaviour.hpp"

namespace lumvex {

// The transparent strip across the top of the window. A double click toggles maximise; a
// single or triple press followed by a move drags the window. Presses on the strip never
// reach the page underneath. It carries the window buttons (laid out by the desktop's
// gtk-decoration-layout) and the menu button.
namespace dragstrip {
inline constexpr int kHeight = strip::kHeight;
}  // namespace dragstrip

// Maximises a window, or restores a maximised one.
void toggleMaximised(GtkWindow* window);

// Builds the strip for `window`, over `web`; `menuButton` (may be null) is packed at its end. Its
// buttons carry Slovak accessible names. In full screen it hides, and comes back while the
// pointer is at the top edge (strip::shown). The returned widget is floating and owned by
// whatever container it is added to.
GtkWidget* createDragStrip(GtkWidget* menuButton, GtkWindow* window, WebKitWebView* web);

// The strip that `widget` is part of, or null.
GtkWidget* stripOf(GtkWidget* widget);
// Whether the keyboard focus of `strip`'s window is on one of the strip's buttons.
bool stripHasFocus(GtkWidget* strip);
// Gives the keyboard focus to the strip's first button (shown first in full screen). The buttons
// take the focus only from here on, and only until it leaves them: a click never takes it from
// the page.
void focusStrip(GtkWidget* strip);
// Opens the menu of the strip's `menuButton`, showing the strip first where it is hidden.
void openStripMenu(GtkWidget* menuButton);

}  // namespace lumvex
