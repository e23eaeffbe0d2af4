#include "shell/MenuTable.hpp"

namespace lumvex {
namespace {

MenuEntry separator() { return MenuEntry{}; }

std::vector<MenuSection> buildMenuTable() {
  return {
      {"Lumvex",
       {
           {"O aplikácii Lumvex", "app.about", ""},
           separator(),
           {"Nastavenia\u2026", "app.settings", "<Control>comma"},
           separator(),
           {"Skryť Lumvex", "app.hide", "<Control>h"},
           separator(),
           {"Ukončiť Lumvex", "app.quit", "<Control>q"},
       }},
      {"Úpravy",
       {
           {"Späť", "win.undo", "<Control>z"},
           {"Znova", "win.redo", "<Control><Shift>z"},
           separator(),
           {"Vystrihnúť", "win.cut", "<Control>x"},
           {"Kopírovať", "win.copy", "<Control>c"},
           {"Vložiť", "win.paste", "<Control>v"},
           {"Vybrať všetko", "win.select-all", "<Control>a"},
       }},
      {"Zobraziť",
       {
           {"Načítať znova", "app.reload", "<Control>r"},
           separator(),
           {"Celá obrazovka", "win.fullscreen", "F11"},
       }},
      {"Okno",
       {
           {"Minimalizovať", "win.minimize", "<Control>m"},
           {"Zväčšiť / zmenšiť", "win.zoom", ""},
           {"Zavrieť", "win.close", "<Control>w"},
       }},
      {"Pomocník",
       {
           {"Pomocník Lumvexa", "app.help", "<Control>question"},
       }},
  };
}

}  // namespace

const std::vector<MenuSection>& menuTable() {
  static const std::vector<MenuSection> table = buildMenuTable();
  return table;
}

}  // namespace lumvex
