#include "shell/Menu.hpp"

#include <map>
#include <string>

#include "shell/Commands.hpp"

namespace lumvex {
namespace {

// Each item's label to its shortcut as the desktop writes it ("Ctrl+Q").
std::map<std::string, std::string> shortcutLabels() {
  std::map<std::string, std::string> labels;
  for (const CommandMenu& menu : commandMenus()) {
    for (const Command& command : menu.rows) {
      if (command.isSeparator() || !*command.accelerator) continue;
      guint key = 0;
      GdkModifierType modifiers{};
      gtk_accelerator_parse(command.accelerator, &key, &modifiers);
      if (key == 0) continue;
      const GCharPtr label(gtk_accelerator_get_label(key, modifiers));
      labels.emplace(command.label, label.get());
    }
  }
  return labels;
}

void addShortcutLabels(GtkWidget* widget, gpointer data) {
  const auto& labels = *static_cast<const std::map<std::string, std::string>*>(data);
  if (GTK_IS_MODEL_BUTTON(widget)) {
    gchar* raw = nullptr;
    g_object_get(widget, "text", &raw, nullptr);
    const GCharPtr text(raw);
    GtkWidget* box = gtk_bin_get_child(GTK_BIN(widget));
    const auto found = text ? labels.find(text.get()) : labels.end();
    if (found != labels.end() && GTK_IS_BOX(box)) {
      GtkWidget* shortcut = gtk_label_new(found->second.c_str());
      gtk_style_context_add_class(gtk_widget_get_style_context(shortcut), "dim-label");
      gtk_widget_set_hexpand(shortcut, TRUE);
      gtk_widget_set_halign(shortcut, GTK_ALIGN_END);
      gtk_widget_set_margin_start(shortcut, 24);
      gtk_box_pack_end(GTK_BOX(box), shortcut, FALSE, FALSE, 0);
      gtk_widget_show(shortcut);
      // A screen reader reads the item by its label alone: the shortcut is its description.
      atk_object_set_description(gtk_widget_get_accessible(widget), found->second.c_str());
    }
    return;
  }
  if (GTK_IS_CONTAINER(widget)) gtk_container_forall(GTK_CONTAINER(widget), addShortcutLabels, data);
}

}  // namespace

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
  // Workaround: each item's shortcut is added to its button in the popover by hand.
  // Reason: every item should show its shortcut beside it, as menus do.
  // Upstream: GTK 3's popover menus (GtkModelButton) ignore a GMenuModel item's "accel"
  // attribute, which only GtkMenu and GTK 4's popover menus show.
  // When it can go: once the popover shows the "accel" attribute itself: without this, the
  // shortcuts test of tests/e2e/test_page_keys.py must still read each item's shortcut.
  if (GtkPopover* popover = gtk_menu_button_get_popover(GTK_MENU_BUTTON(button))) {
    auto labels = shortcutLabels();
    gtk_container_forall(GTK_CONTAINER(popover), addShortcutLabels, &labels);
  }
  gtk_button_set_image(GTK_BUTTON(button), gtk_image_new_from_icon_name("open-menu-symbolic", GTK_ICON_SIZE_BUTTON));
  gtk_widget_set_tooltip_text(button, "Ponuka");
  gtk_widget_set_valign(button, GTK_ALIGN_CENTER);
  // Like the window buttons beside it, it takes the keyboard focus only when a keyboard user
  // moves into the strip (F6, see DragStrip), never from a click.
  gtk_widget_set_can_focus(button, FALSE);
  gtk_widget_set_focus_on_click(button, FALSE);
  // Drawn like the window buttons beside it.
  gtk_style_context_add_class(gtk_widget_get_style_context(button), "flat");
  return button;
}

}  // namespace lumvex
