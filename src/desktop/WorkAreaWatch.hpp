#pragma once

#include <gtk/gtk.h>

#include <functional>
#include <vector>

#include "common/GPtr.hpp"

namespace lumvex {

// Tells when the part of the screen that windows may use may have changed: a monitor added,
// removed or resized, or a panel that appeared, went away or changed its size (X11's
// _NET_WORKAREA). `changed` runs on the main thread, once for a burst of such changes, from an
// idle callback; it then reads the work areas it needs from GDK itself.
class WorkAreaWatch {
 public:
  WorkAreaWatch(GdkDisplay* display, std::function<void()> changed);
  ~WorkAreaWatch();
  WorkAreaWatch(const WorkAreaWatch&) = delete;
  WorkAreaWatch& operator=(const WorkAreaWatch&) = delete;

 private:
  void watchMonitor(GdkMonitor* monitor);
  void changedSoon();
  static void monitorChanged(GObject* object, GParamSpec* property, gpointer self);
  static void monitorAdded(GdkDisplay* display, GdkMonitor* monitor, gpointer self);
  static void monitorRemoved(GdkDisplay* display, GdkMonitor* monitor, gpointer self);
  static void monitorsChanged(GdkScreen* screen, gpointer self);
  static gboolean runChanged(gpointer self);
#ifdef GDK_WINDOWING_X11
  static GdkFilterReturn rootEvent(GdkXEvent* xevent, GdkEvent* event, gpointer self);
#endif

  GObjectPtr<GdkDisplay> display_;
  std::function<void()> changed_;
  std::vector<GObjectPtr<GdkMonitor>> monitors_;  // each with our handlers connected
  GObjectPtr<GdkWindow> root_;                    // X11 only: its _NET_WORKAREA is watched
  unsigned long workAreaAtom_ = 0;
  guint idle_ = 0;
};

}  // namespace lumvex
