#pragma once

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <functional>

namespace lumvex {

// Keeps the page in its place: addresses of other hosts go to the default browser, new-window
// requests go to the desktop (http, https and mailto only) and never open a window, and file
// inputs open a non-modal file chooser that belongs to the web view's window. Loopback addresses
// load only from this user's listeners (checked for every navigation and again at its response);
// `loadRefused` runs, from within the decision, for each load refused on those grounds. Connects
// to the web view's signals.
void installWebViewPolicy(WebKitWebView* web, std::function<void()> loadRefused);

// Hands an address to the desktop's default handler without blocking the main thread.
void openInDefaultHandler(const char* uri);

}  // namespace lumvex
