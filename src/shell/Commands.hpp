#pragma once

#include <gio/gio.h>

#include <span>
#include <string>

namespace lumvex {

class AppDelegate;

// Where a command's action lives: on the application ("app.") or on the main window ("win.").
enum class CommandScope { App, Window };

// One row of the application menu: a command, or a separator where `name` is null. The menu item
// and the action that it runs are both made from the row, so they cannot drift apart.
struct Command {
  CommandScope scope = CommandScope::App;
  const char* name = nullptr;         // the action's name, without its scope
  const char* label = "";             // the Slovak menu text
  const char* accelerator = "";       // GTK accelerator text; empty for none
  void (*run)(AppDelegate&) = nullptr;
  [[nodiscard]] bool isSeparator() const noexcept { return name == nullptr; }
};

struct CommandMenu {
  const char* title;
  std::span<const Command> rows;
};

// The five Slovak menus in order, each with its rows in order.
std::span<const CommandMenu> commandMenus();

// The name by which the menu refers to the command's action: "app.about", "win.undo".
std::string detailedActionName(const Command& command);

// Adds every command as an action, the application's to `app` and the window's to `window`. Each
// runs its operation on `controller` unless the window is closing or the application quitting
// (the application's actions stay callable over the bus until it ends).
void installCommands(GActionMap* app, GActionMap* window, AppDelegate* controller);

}  // namespace lumvex
