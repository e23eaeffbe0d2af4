#pragma once

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <string>

namespace lumvex {

// The page's alert(), confirm() and prompt(), and WebKit's question before a page with a
// `beforeunload` handler is left, each in a dialog of the shell's own (titled with the
// application's name, Slovak buttons, the page's text as plain text), modal to the web view's
// window. The dialog is shown without a main loop of its own: the page's script waits in its web
// process while the shell's main loop runs on, and the answer goes back once the dialog responds.
// Escape, or closing the dialog, answers as Cancel does. A dialog goes, unanswered, when the
// page's web process ends or the window is destroyed. Connects to the web view's signal.
void installScriptDialogs(WebKitWebView* web);

// A notice in a dialog of the window that `from` belongs to (its toplevel; none when it has no
// window), titled with the application's name, with OK, shown without waiting for it. Only one
// notice of `kind` at a time per window: while one is open, another of that kind is not shown.
void showNotice(GtkWidget* from, const char* kind, const std::string& text, const std::string& secondaryText);

}  // namespace lumvex
