#include "desktop/WorkAreaWatch.hpp"

#include <gdk/gdk.h>
#ifdef GDK_WINDOWING_X11
#include <X11/Xlib.h>
#include <gdk/gdkx.h>
#endif

#include <algorithm>
#include <utility>

#include "desktop/Display.hpp"

namespace lumvex {

WorkAreaWatch::WorkAreaWatch(GdkDisplay* display, std::function<void()> changed)
    : display_(retainGObject(display)), changed_(std::move(changed)) {
  for (int i = 0, count = gdk_display_get_n_monitors(display); i < count; ++i) {
    if (GdkMonitor* monitor = gdk_display_get_monitor(display, i)) watchMonitor(monitor);
  }
  g_signal_connect(display, "monitor-added", G_CALLBACK(monitorAdded), this);
  g_signal_connect(display, "monitor-removed", G_CALLBACK(monitorRemoved), this);
  g_signal_connect(gdk_display_get_default_screen(display), "monitors-changed", G_CALLBACK(monitorsChanged), this);
#ifdef GDK_WINDOWING_X11
  // Workaround: the root window's _NET_WORKAREA is watched here.
  // Reason: a panel that appears, goes away or changes its size changes the work area that the
  // window manager publishes in _NET_WORKAREA, and the window must then fit into what is left.
  // Upstream: GTK 3's X11 backend reads _NET_WORKAREA afresh on every gdk_monitor_get_workarea
  // but never emits GdkMonitor's notify::workarea when it changes (measured with GTK 3.24.38:
  // a dock's strut changes the value read, and no notification comes).
  // When it can go: once GTK emits notify::workarea on X11: without this filter,
  // tests/e2e/test_small_screen.py must still see the window fitted above a panel that appears
  // while it is open.
  if (isX11Display(display)) {
    root_ = retainGObject(gdk_screen_get_root_window(gdk_display_get_default_screen(display)));
    workAreaAtom_ = gdk_x11_get_xatom_by_name_for_display(display, "_NET_WORKAREA");
    gdk_window_set_events(root_.get(),
                          static_cast<GdkEventMask>(gdk_window_get_events(root_.get()) | GDK_PROPERTY_CHANGE_MASK));
    gdk_window_add_filter(root_.get(), rootEvent, this);
  }
#endif
}

WorkAreaWatch::~WorkAreaWatch() {
  if (idle_) g_source_remove(idle_);
#ifdef GDK_WINDOWING_X11
  // The root window's event mask stays as it is: GDK may have asked for property changes itself.
  if (root_) gdk_window_remove_filter(root_.get(), rootEvent, this);
#endif
  for (const auto& monitor : monitors_) g_signal_handlers_disconnect_by_data(monitor.get(), this);
  g_signal_handlers_disconnect_by_data(gdk_display_get_default_screen(display_.get()), this);
  g_signal_handlers_disconnect_by_data(display_.get(), this);
}

void WorkAreaWatch::watchMonitor(GdkMonitor* monitor) {
  // On Wayland the work area is the monitor's geometry; a monitor's new mode changes both.
  g_signal_connect(monitor, "notify::workarea", G_CALLBACK(monitorChanged), this);
  g_signal_connect(monitor, "notify::geometry", G_CALLBACK(monitorChanged), this);
  monitors_.push_back(retainGObject(monitor));
}

void WorkAreaWatch::changedSoon() {
  if (!idle_) idle_ = g_idle_add(runChanged, this);
}

void WorkAreaWatch::monitorChanged(GObject*, GParamSpec*, gpointer self) {
  static_cast<WorkAreaWatch*>(self)->changedSoon();
}

void WorkAreaWatch::monitorAdded(GdkDisplay*, GdkMonitor* monitor, gpointer self) {
  auto* watch = static_cast<WorkAreaWatch*>(self);
  watch->watchMonitor(monitor);
  watch->changedSoon();
}

void WorkAreaWatch::monitorRemoved(GdkDisplay*, GdkMonitor* monitor, gpointer self) {
  auto* watch = static_cast<WorkAreaWatch*>(self);
  g_signal_handlers_disconnect_by_data(monitor, self);
  std::erase_if(watch->monitors_, [monitor](const auto& watched) { return watched.get() == monitor; });
  watch->changedSoon();
}

void WorkAreaWatch::monitorsChanged(GdkScreen*, gpointer self) { static_cast<WorkAreaWatch*>(self)->changedSoon(); }

gboolean WorkAreaWatch::runChanged(gpointer self) {
  auto* watch = static_cast<WorkAreaWatch*>(self);
  watch->idle_ = 0;  // this source ends by returning
  if (watch->changed_) watch->changed_();
  return G_SOURCE_REMOVE;
}

#ifdef GDK_WINDOWING_X11
GdkFilterReturn WorkAreaWatch::rootEvent(GdkXEvent* xevent, GdkEvent*, gpointer self) {
  auto* watch = static_cast<WorkAreaWatch*>(self);
  const auto* event = static_cast<const XEvent*>(xevent);
  if (event->type == PropertyNotify && event->xproperty.atom == watch->workAreaAtom_) watch->changedSoon();
  return GDK_FILTER_CONTINUE;
}
#endif

}  // namespace lumvex
