#pragma once

#include <glib.h>

#include "bridge/ScriptMessage.hpp"
#include "shell/AppearanceRequests.hpp"

namespace lumvex {

// Light, dark, or back to the desktop's own choice, for every window of the application; the
// page's prefers-color-scheme follows.
void applyAppearance(Appearance appearance);

// The page's appearance messages. Switching GTK's theme restyles every window (about 15 ms
// each), so a page that sends many in a row (a loop, or a prefers-color-scheme listener that
// answers its own change) would hold the main thread for as long: the last one asked for is
// applied once, from the main loop, and only when it differs from what is applied. Main thread.
class AppearanceSwitch {
 public:
  AppearanceSwitch() = default;
  ~AppearanceSwitch();
  AppearanceSwitch(const AppearanceSwitch&) = delete;
  AppearanceSwitch& operator=(const AppearanceSwitch&) = delete;

  void request(Appearance appearance);

 private:
  static gboolean applyPending(gpointer self);

  AppearanceRequests requests_;
  guint idle_ = 0;  // the pending apply; removed with this object
};

}  // namespace lumvex
