#pragma once

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <functional>

namespace lumvex {

// Keeps the page in its place: addresses of other hosts go to the default browser, new-window
// requests go to the desktop (http, https and mailto only) and never open a window, both only
// for what the user started (WebKit's user gesture; anything else is dropped) and no more than
// navigation::kDesktopOpenBurst at once, then one each kDesktopOpenInterval. File inputs open a
// non-modal file chooser that belongs to the web view's window, and each download asks where to
// save it in the desktop's save dialog (the portal's where there is one), one dialog at a time:
// a download that comes while one is open is cancelled. The page's script dialogs are the
// shell's own (installScriptDialogs). Loopback addresses
// load only from this user's listeners (checked for every navigation and again at its response);
// `loadRefused` runs, from within the decision, for each load refused on those grounds. Connects
// to the web view's signals.
void installWebViewPolicy(WebKitWebView* web, std::function<void()> loadRefused);

// Hands an address to the desktop's default handler without blocking the main thread. When no
// program could open it, the debug output says so (its scheme and host only) and a notice tells
// the user, in the window of `from` (a widget of it, or none).
void openInDefaultHandler(const char* uri, GtkWidget* from);

}  // namespace lumvex
