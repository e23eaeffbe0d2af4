#include "shell/KeyRouting.hpp"

#include <memory>
#include <utility>

#include "shell/DragStrip.hpp"

namespace lumvex {
namespace {

// What the window's key handler needs; owned by its connection. Both widgets live as long as
// the window.
struct KeyTargets {
  WebKitWebView* web;
  GtkWidget* menuButton;
  std::function<KeyOrder()> order;
};

// F6 and Escape between the page and the strip, when the key is left to the shell.
bool movePane(const KeyTargets& targets, const GdkEventKey& event, bool pageHasFocus) {
  GtkWidget* strip = stripOf(targets.menuButton);
  if (!strip) return false;
  const PaneKey key = event.keyval == GDK_KEY_F6       ? PaneKey::F6
                      : event.keyval == GDK_KEY_Escape ? PaneKey::Escape
                                                       : PaneKey::Other;
  if (key == PaneKey::Other) return false;
  const PaneModifiers modifiers{.ctrl = (event.state & GDK_CONTROL_MASK) != 0,
                                .shift = (event.state & GDK_SHIFT_MASK) != 0,
                                .alt = (event.state & GDK_MOD1_MASK) != 0,
                                .super = (event.state & (GDK_SUPER_MASK | GDK_META_MASK | GDK_HYPER_MASK)) != 0};
  const FocusPane focus = pageHasFocus          ? FocusPane::Page
                          : stripHasFocus(strip) ? FocusPane::Strip
                                                 : FocusPane::Elsewhere;
  switch (paneMove(key, modifiers, focus)) {
    case PaneMove::ToStrip:
      focusStrip(strip);
      return true;
    case PaneMove::ToPage:
      gtk_widget_grab_focus(GTK_WIDGET(targets.web));
      return true;
    case PaneMove::None:
      break;
  }
  return false;
}

gboolean keyPressed(GtkWidget* widget, GdkEventKey* event, gpointer data) {
  const auto* targets = static_cast<const KeyTargets*>(data);
  GtkWindow* window = GTK_WINDOW(widget);
  // Keys for the page go to the page first; the menu's shortcuts get only what it leaves.
  const bool pageHasFocus = [&] {
    GtkWidget* focus = gtk_window_get_focus(window);
    GtkWidget* web = GTK_WIDGET(targets->web);
    return focus && web && (focus == web || gtk_widget_is_ancestor(focus, web));
  }();
  // The web view takes every key it is offered and asks the page. A key that the page leaves
  // unhandled comes through here a second time, and the web view then passes it on unhandled.
  // A page that does not answer never hands it back: the shell's own keys come first then.
  const bool pageFirst = pageHasFocus && targets->order() == KeyOrder::PageFirst;
  if (pageFirst && gtk_window_propagate_key_event(window, event)) return TRUE;

  if (movePane(*targets, *event, pageHasFocus)) return TRUE;
  const auto modifiers = event->state & gtk_accelerator_get_default_mod_mask();
  if (event->keyval == GDK_KEY_F10 && modifiers == 0 && targets->menuButton) {
    openStripMenu(targets->menuButton);
    return TRUE;
  }
  if (!pageHasFocus) return FALSE;  // GTK's own order: shortcuts, the focused widget, key bindings
  // The rest of GTK's own order, without offering the key to the page again (which would ask
  // the page about it over and over).
  if (gtk_window_activate_key(window, event)) return TRUE;
  // Shell first: the page gets what the shortcuts leave (it takes them, answering or not).
  if (!pageFirst && gtk_window_propagate_key_event(window, event)) return TRUE;
  gtk_bindings_activate_event(G_OBJECT(window), event);
  return TRUE;
}

void releaseTargets(gpointer data, GClosure*) { std::unique_ptr<KeyTargets>(static_cast<KeyTargets*>(data)); }

}  // namespace

void routeKeysPageFirst(GtkWindow* window, WebKitWebView* web, GtkWidget* menuButton, std::function<KeyOrder()> order) {
  auto targets = std::make_unique<KeyTargets>(KeyTargets{web, menuButton, std::move(order)});
  g_signal_connect_data(window, "key-press-event", G_CALLBACK(keyPressed), targets.release(), releaseTargets,
                        GConnectFlags{});
}

}  // namespace lumvex
