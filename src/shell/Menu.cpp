#include "shell/Menu.hpp"

#include <string>

#include "shell/Commands.hpp"

namespace lumvex {

GObjectPtr<GMenu> buildMenu() {
  auto menuBar = adoptGObject(g_menu_new());
  for (const CommandMenu& menu : commandMenus()) {
    auto submenu = adoptGObject(g_menu_new());
    // Separators become section breaks, the way GMenuModel draws them.
    auto group = adoptGObject(g_menu_new());
    for (const Command& command : menu.rows) {
      if (command.isSeparator()) {
        g_menu_append_section(submenu.get(), nullptr, G_MENU_MODEL(group.get()));
        group = adoptGObject(g_menu_new());
        continue;
      }
      auto item = adoptGObject(g_menu_item_new(command.label, detailedActionName(command).c_str()));
      if (*command.accelerator) g_menu_item_set_attribute(item.get(), "accel", "s", command.accelerator);
      g_menu_append_item(group.get(), item.get());
    }
    g_menu_append_section(submenu.get(), nullptr, G_MENU_MODEL(group.get()));
    g_menu_append_submenu(menuBar.get(), menu.title, G_MENU_MODEL(submenu.get()));
  }
  return menuBar;
}

GtkWidget* createMenuButton(GMenuModel* menu) {
  GtkWidget* button = gtk_menu_button_new();
  gtk_menu_button_set_menu_model(GTK_MENU_BUTTON(button), menu);
  gtk_menu_button_set_use_popover(GTK_MENU_BUTTON(button), TRUE);
  gtk_button_set_image(GTK_BUTTON(button), gtk_image_new_from_icon_name("open-menu-symbolic", GTK_ICON_SIZE_BUTTON));
  gtk_widget_set_tooltip_text(button, "Ponuka");
  gtk_widget_set_valign(button, GTK_ALIGN_CENTER);
  // Like the window buttons beside it, it never takes the keyboard focus from the page.
  gtk_widget_set_can_focus(button, FALSE);
  // Drawn like the window buttons beside it.
  gtk_style_context_add_class(gtk_widget_get_style_context(button), "flat");
  return button;
}

}  // namespace lumvex
