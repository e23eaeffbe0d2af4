#pragma once

#include <gtk/gtk.h>

#include <string_view>

namespace lumvex {

// What differs between X11 and Wayland, in one place: the rest of the shell asks here and holds
// no platform conditionals of its own. Each answer is false (or a no-op) for a display of
// neither kind, and for a null display or window.

[[nodiscard]] bool isX11Display(GdkDisplay* display);
[[nodiscard]] bool isWaylandDisplay(GdkDisplay* display);
[[nodiscard]] bool isX11Window(GdkWindow* window);

// Where a client can know and choose its window's position: not on Wayland.
[[nodiscard]] bool windowPositionsKnown(GdkDisplay* display);

// The time to present `window` with: the X server's own time under X11, where requests that do
// not come from an input event (a notification click, the hot key) still need a real server time
// or the window manager may refuse to focus the window; elsewhere the current event's time
// (GDK_CURRENT_TIME outside an event).
[[nodiscard]] guint32 presentationTime(GtkWidget* window);

// Raises and focuses the window. Under Wayland, GTK 3 activates the window (xdg-activation) with
// a token handed to the display beforehand; without one it asks the compositor for a token of
// its own, tied to the last input event, which compositors refuse outside such an event. X11
// keeps using the server time. `activationToken` may be empty.
void presentWindow(GtkWindow* window, std::string_view activationToken);

// Tells a Wayland compositor, before the window is mapped, that the window draws its own
// decoration; nothing elsewhere.
void announceClientDecoration(GdkWindow* window);

}  // namespace lumvex
