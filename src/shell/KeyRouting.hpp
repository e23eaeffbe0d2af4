#pragma once

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <functional>

#include "shell/KeyDecision.hpp"

namespace lumvex {

// Routes the window's keys: while the page has the focus it gets every key first, and the
// menu's shortcuts and GTK's own key handling get only what the page leaves. F10 opens
// `menuButton` (may be null); F6 (or Ctrl+F6) moves the focus between the page and the strip that
// holds `menuButton`, Escape from the strip back to the page (paneMove). While `order` says ShellFirst (a page that does not answer, or
// whose process is gone, would never hand a key back), the menu's shortcuts and F10 come first
// and the page gets only what they leave. For the window's life.
void routeKeysPageFirst(GtkWindow* window, WebKitWebView* web, GtkWidget* menuButton, std::function<KeyOrder()> order);

}  // namespace lumvex
