#include "shell/DisplayLoss.hpp"

#include <gdk/gdkx.h>
#include <gtk/gtk.h>

#include "supervision/ServerProcess.hpp"

namespace lumvex {
namespace {

// GDK's own handler, which reports the loss and ends the process.
XIOErrorHandler gdkHandler = nullptr;

int displayLost(Display* display) {
  g_debug("the display connection is lost: stopping the server before the process ends");
  ServerSlot::terminateAllForQuit();
  // Xlib ends the process (through exit) if the handler returns.
  return gdkHandler ? gdkHandler(display) : 0;
}

}  // namespace

void stopServersOnDisplayLoss() {
  GdkDisplay* display = gdk_display_get_default();
  if (!display || !GDK_IS_X11_DISPLAY(display)) return;
  const XIOErrorHandler previous = XSetIOErrorHandler(displayLost);
  if (previous != displayLost) gdkHandler = previous;
}

}  // namespace lumvex
