#pragma once

#include <gio/gio.h>
#include <gtk/gtk.h>

#include "common/GPtr.hpp"

namespace lumvex {

// The application menu as one GMenuModel: the five Slovak menus in order, each item bound to its
// "app." or "win." action, with its shortcut as the item's "accel" attribute. Built once at
// launch. Set as the application's menu bar, the shortcuts are the application's too
// (gtk_application_set_menubar registers every "accel" for its action), so each works whether
// or not a menu is open.
GObjectPtr<GMenu> buildMenu();

// The strip's menu button showing `menu`; F10 opens it too.
GtkWidget* createMenuButton(GMenuModel* menu);

}  // namespace lumvex
