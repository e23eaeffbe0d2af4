#include "desktop/Display.hpp"

#include <gdk/gdk.h>
#ifdef GDK_WINDOWING_X11
#include <gdk/gdkx.h>
#endif
#ifdef GDK_WINDOWING_WAYLAND
#include <gdk/gdkwayland.h>
#endif

#include <string>

namespace lumvex {

bool isX11Display([[maybe_unused]] GdkDisplay* display) {
#ifdef GDK_WINDOWING_X11
  return display && GDK_IS_X11_DISPLAY(display);
#else
  return false;
#endif
}

bool isWaylandDisplay([[maybe_unused]] GdkDisplay* display) {
#ifdef GDK_WINDOWING_WAYLAND
  return display && GDK_IS_WAYLAND_DISPLAY(display);
#else
  return false;
#endif
}

bool isX11Window([[maybe_unused]] GdkWindow* window) {
#ifdef GDK_WINDOWING_X11
  return window && GDK_IS_X11_WINDOW(window);
#else
  return false;
#endif
}

bool windowPositionsKnown(GdkDisplay* display) { return !isWaylandDisplay(display); }

guint32 presentationTime(GtkWidget* window) {
#ifdef GDK_WINDOWING_X11
  if (GdkWindow* gdkWindow = gtk_widget_get_window(window); isX11Window(gdkWindow)) {
    return gdk_x11_get_server_time(gdkWindow);
  }
#else
  (void)window;
#endif
  return gtk_get_current_event_time();  // GDK_CURRENT_TIME outside an event
}

void presentWindow(GtkWindow* window, std::string_view activationToken) {
#ifdef GDK_WINDOWING_WAYLAND
  GdkDisplay* display = gtk_widget_get_display(GTK_WIDGET(window));
  if (!activationToken.empty() && isWaylandDisplay(display)) {
    gdk_wayland_display_set_startup_notification_id(display, std::string(activationToken).c_str());
  }
#else
  (void)activationToken;
#endif
  gtk_window_present_with_time(window, presentationTime(GTK_WIDGET(window)));
}

void announceClientDecoration([[maybe_unused]] GdkWindow* window) {
#ifdef GDK_WINDOWING_WAYLAND
  if (window && GDK_IS_WAYLAND_WINDOW(window)) gdk_wayland_window_announce_csd(window);
#endif
}

}  // namespace lumvex
