#include "shell/Commands.hpp"

#include <gio/gio.h>
#include <gtest/gtest.h>
#include <gtk/gtk.h>

#include <set>
#include <string>
#include <vector>

#include "common/GPtr.hpp"
#include "shell/Menu.hpp"

namespace lumvex {
namespace {

struct MenuItem {
  std::string label;
  std::string action;       // "app.x" or "win.x"
  std::string accelerator;  // empty for none
};

std::string stringAttribute(GMenuModel* model, int index, const char* attribute) {
  GCharPtr value;
  gchar* text = nullptr;
  if (g_menu_model_get_item_attribute(model, index, attribute, "s", &text)) value.reset(text);
  return value ? value.get() : "";
}

// Every item of the menu bar as GTK sees it: the submenus' sections' items, in order.
std::vector<MenuItem> itemsOf(GMenuModel* menuBar) {
  std::vector<MenuItem> items;
  for (int m = 0; m < g_menu_model_get_n_items(menuBar); ++m) {
    const auto submenu = adoptGObject(g_menu_model_get_item_link(menuBar, m, G_MENU_LINK_SUBMENU));
    if (!submenu) continue;
    for (int s = 0; s < g_menu_model_get_n_items(submenu.get()); ++s) {
      const auto section = adoptGObject(g_menu_model_get_item_link(submenu.get(), s, G_MENU_LINK_SECTION));
      if (!section) continue;
      for (int i = 0; i < g_menu_model_get_n_items(section.get()); ++i) {
        items.push_back(MenuItem{stringAttribute(section.get(), i, G_MENU_ATTRIBUTE_LABEL),
                                 stringAttribute(section.get(), i, G_MENU_ATTRIBUTE_ACTION),
                                 stringAttribute(section.get(), i, "accel")});
      }
    }
  }
  return items;
}

std::set<std::string> actionsOf(GActionGroup* group, const std::string& scope) {
  std::set<std::string> names;
  GStrv listed = g_action_group_list_actions(group);
  for (GStrv name = listed; *name; ++name) names.insert(scope + *name);
  g_strfreev(listed);
  return names;
}

// The application and the window stand-ins, with the commands installed as the controller
// installs them, and the menu bar as the controller builds it.
class CommandsTest : public ::testing::Test {
 protected:
  CommandsTest() { installCommands(G_ACTION_MAP(app_.get()), G_ACTION_MAP(window_.get()), nullptr); }

  GActionGroup* groupFor(const std::string& action) const {
    if (action.starts_with("app.")) return G_ACTION_GROUP(app_.get());
    if (action.starts_with("win.")) return G_ACTION_GROUP(window_.get());
    return nullptr;
  }

  GObjectPtr<GSimpleActionGroup> app_ = adoptGObject(g_simple_action_group_new());
  GObjectPtr<GSimpleActionGroup> window_ = adoptGObject(g_simple_action_group_new());
  GObjectPtr<GMenu> menu_ = buildMenu();
};

// A menu item whose action is missing or disabled is drawn greyed out and does nothing, with no
// warning anywhere.
TEST_F(CommandsTest, EveryMenuItemHasItsActionInstalledAndEnabled) {
  const auto items = itemsOf(G_MENU_MODEL(menu_.get()));
  ASSERT_FALSE(items.empty());
  std::set<std::string> inMenu;
  for (const MenuItem& item : items) {
    EXPECT_FALSE(item.label.empty()) << item.action;
    GActionGroup* group = groupFor(item.action);
    ASSERT_NE(group, nullptr) << item.label << ": " << item.action << " is neither app. nor win.";
    const std::string name = item.action.substr(4);
    EXPECT_TRUE(g_action_group_has_action(group, name.c_str())) << item.label << ": " << item.action;
    EXPECT_TRUE(g_action_group_get_action_enabled(group, name.c_str())) << item.label << ": " << item.action;
    EXPECT_TRUE(inMenu.insert(item.action).second) << item.action << " is in the menu twice";
  }
  // And no action is installed that the menu does not reach.
  auto installed = actionsOf(G_ACTION_GROUP(app_.get()), "app.");
  installed.merge(actionsOf(G_ACTION_GROUP(window_.get()), "win."));
  EXPECT_EQ(installed, inMenu);
}

// A shortcut GTK cannot parse, or one given to two items, silently runs nothing or only one.
TEST_F(CommandsTest, EveryShortcutParsesAndNoneRepeats) {
  std::set<std::pair<guint, GdkModifierType>> seen;
  int shortcuts = 0;
  for (const MenuItem& item : itemsOf(G_MENU_MODEL(menu_.get()))) {
    if (item.accelerator.empty()) continue;
    ++shortcuts;
    guint key = 0;
    GdkModifierType modifiers{};
    gtk_accelerator_parse(item.accelerator.c_str(), &key, &modifiers);
    EXPECT_NE(key, 0U) << item.label << ": " << item.accelerator;
    EXPECT_TRUE(seen.emplace(key, modifiers).second) << item.label << ": " << item.accelerator << " repeats";
  }
  EXPECT_GT(shortcuts, 0);
}

}  // namespace
}  // namespace lumvex
