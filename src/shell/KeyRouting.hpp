#pragma once

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

namespace lumvex {

// Routes the window's keys: while the page has the focus it gets every key first, and the
// menu's shortcuts and GTK's own key handling get only what the page leaves. F10 opens
// `menuButton` (may be null). For the window's life.
void routeKeysPageFirst(GtkWindow* window, WebKitWebView* web, GtkWidget* menuButton);

}  // namespace lumvex
