#pragma once

#include <string>
#include <vector>

namespace lumvex {

// One entry of the application menu: a separator when `label` is empty.
struct MenuEntry {
  std::string label;
  std::string action;       // GAction name, "app.x" or "win.x"
  std::string accelerator;  // GTK accelerator text; empty for none
  bool isSeparator() const { return label.empty(); }
};

struct MenuSection {
  std::string title;
  std::vector<MenuEntry> entries;
};

// The five Slovak menus in order, with their items, actions and Linux shortcuts.
const std::vector<MenuSection>& menuTable();

}  // namespace lumvex
