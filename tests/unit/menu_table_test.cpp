/*
 * Compares menuTable() with a hand-written list of what the menu bar should hold. The nested
 * sections and entries are flattened into rows that each repeat their menu's title, so order,
 * text, action and shortcut can be compared by index. Rules about separators and duplicates are
 * checked apart from that list, directly on the table.
 */
#include "shell/MenuTable.hpp"

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

namespace lumvex {
namespace {

struct Row {
  std::string menu;
  std::string label;  // empty for a separator
  std::string action;
  std::string accelerator;
};

// The menu bar as the user sees it, row by row: Slovak titles exactly, with "…" as the single
// character U+2026, the editing and window commands, and the Linux forms of the shortcuts.
const std::vector<Row> kExpected = {
    {"Lumvex", "O aplikácii Lumvex", "app.about", ""},
    {"Lumvex", "", "", ""},
    {"Lumvex", "Nastavenia\xE2\x80\xA6", "app.settings", "<Control>comma"},
    {"Lumvex", "", "", ""},
    {"Lumvex", "Skryť Lumvex", "app.hide", "<Control>h"},
    {"Lumvex", "", "", ""},
    {"Lumvex", "Ukončiť Lumvex", "app.quit", "<Control>q"},
    {"Úpravy", "Späť", "win.undo", "<Control>z"},
    {"Úpravy", "Znova", "win.redo", "<Control><Shift>z"},
    {"Úpravy", "", "", ""},
    {"Úpravy", "Vystrihnúť", "win.cut", "<Control>x"},
    {"Úpravy", "Kopírovať", "win.copy", "<Control>c"},
    {"Úpravy", "Vložiť", "win.paste", "<Control>v"},
    {"Úpravy", "Vybrať všetko", "win.select-all", "<Control>a"},
    {"Zobraziť", "Načítať znova", "app.reload", "<Control>r"},
    {"Zobraziť", "", "", ""},
    {"Zobraziť", "Celá obrazovka", "win.fullscreen", "F11"},
    {"Okno", "Minimalizovať", "win.minimize", "<Control>m"},
    {"Okno", "Zväčšiť / zmenšiť", "win.zoom", ""},
    {"Okno", "Zavrieť", "win.close", "<Control>w"},
    {"Pomocník", "Pomocník Lumvexa", "app.help", "<Control>question"},
};

TEST(MenuTable, HasTheFiveMenusInOrder) {
  // Titles are checked on their own because a section without entries would give no row in the
  // flattened comparison.
  std::vector<std::string> titles;
  for (const MenuSection& section : menuTable()) titles.push_back(section.title);
  EXPECT_EQ(titles, (std::vector<std::string>{"Lumvex", "Úpravy", "Zobraziť", "Okno", "Pomocník"}));
}

TEST(MenuTable, HasEveryItemWithItsActionAndShortcutInOrder) {
  std::vector<Row> actual;
  for (const MenuSection& section : menuTable()) {
    for (const MenuEntry& entry : section.entries) {
      actual.push_back(Row{section.title, entry.label, entry.action, entry.accelerator});
    }
  }
  // Stops the test on a different row count, since the loop would otherwise index past the end of
  // a shorter table.
  ASSERT_EQ(actual.size(), kExpected.size());
  for (std::size_t i = 0; i < kExpected.size(); ++i) {
    // Fields are compared one by one so that a failure shows which row and which field differ.
    EXPECT_EQ(actual[i].menu, kExpected[i].menu) << "row " << i;
    EXPECT_EQ(actual[i].label, kExpected[i].label) << "row " << i;
    EXPECT_EQ(actual[i].action, kExpected[i].action) << "row " << i << " " << kExpected[i].label;
    EXPECT_EQ(actual[i].accelerator, kExpected[i].accelerator) << "row " << i << " " << kExpected[i].label;
  }
}

TEST(MenuTable, SeparatorsCarryNothingAndNoShortcutOrActionRepeats) {
  std::set<std::string> actions;
  std::set<std::string> accelerators;
  for (const MenuSection& section : menuTable()) {
    for (const MenuEntry& entry : section.entries) {
      if (entry.isSeparator()) {
        EXPECT_TRUE(entry.action.empty());
        EXPECT_TRUE(entry.accelerator.empty());
        // Leaves before the duplicate check: separators share an empty action, so the second one
        // would count as a repeat.
        continue;
      }
      EXPECT_TRUE(actions.insert(entry.action).second) << entry.action;
      // Entries without a shortcut, such as app.about and win.zoom, are left out because their
      // empty strings would collide.
      if (!entry.accelerator.empty()) {
        EXPECT_TRUE(accelerators.insert(entry.accelerator).second) << entry.accelerator;
      }
    }
  }
}

}  // namespace
}  // namespace lumvex
