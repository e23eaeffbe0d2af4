#pragma once

#include <gio/gio.h>
#include <gtk/gtk.h>

#include "common/GPtr.hpp"

namespace lumvex {

// The application menu as one GMenuModel: the five Slovak menus in order, each item bound to its
// "app." or "win." action. Built once at launch.
GObjectPtr<GMenu> buildMenu();

// Registers every item's shortcut with the application, so that each works whether or not a
// menu is open.
void installMenuAccelerators(GtkApplication* app);

// The strip's menu button showing `menu`; F10 opens it too.
GtkWidget* createMenuButton(GMenuModel* menu);

}  // namespace lumvex
