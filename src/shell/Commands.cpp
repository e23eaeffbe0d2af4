#include "shell/Commands.hpp"

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <array>
#include <memory>

#include "common/GPtr.hpp"
#include "common/Identity.hpp"
#include "shell/AppDelegate.hpp"
#include "shell/DragStrip.hpp"

namespace lumvex {
namespace {

// Editing goes to the page.
void edit(AppDelegate& controller, const char* editingCommand) {
  webkit_web_view_execute_editing_command(controller.web(), editingCommand);
}

void showAbout(AppDelegate& controller) {
  gtk_show_about_dialog(controller.window(), "program-name", "Lumvex", "version",
                        controller.config().appVersion.c_str(), "logo-icon-name", kApplicationId, "comments",
                        "Lumvex na tomto počítači", nullptr);
}

void minimise(AppDelegate& controller) { gtk_window_iconify(controller.window()); }

void toggleFullscreen(AppDelegate& controller) {
  GtkWindow* window = controller.window();
  GdkWindow* gdkWindow = gtk_widget_get_window(GTK_WIDGET(window));
  if (gdkWindow && (gdk_window_get_state(gdkWindow) & GDK_WINDOW_STATE_FULLSCREEN)) {
    gtk_window_unfullscreen(window);
  } else {
    gtk_window_fullscreen(window);
  }
}

constexpr Command separator() { return Command{}; }
constexpr auto App = CommandScope::App;
constexpr auto Win = CommandScope::Window;

const std::array kLumvexMenu{
    Command{App, "about", "O aplikácii Lumvex", "", showAbout},
    separator(),
    Command{App, "settings", "Nastavenia\u2026", "<Control>comma", [](AppDelegate& c) { c.openSettings(); }},
    separator(),
    Command{App, "hide", "Skryť Lumvex", "<Control>h", minimise},
    separator(),
    Command{App, "quit", "Ukončiť Lumvex", "<Control>q", [](AppDelegate& c) { c.quit(); }},
};

const std::array kEditMenu{
    Command{Win, "undo", "Späť", "<Control>z", [](AppDelegate& c) { edit(c, WEBKIT_EDITING_COMMAND_UNDO); }},
    Command{Win, "redo", "Znova", "<Control><Shift>z", [](AppDelegate& c) { edit(c, WEBKIT_EDITING_COMMAND_REDO); }},
    separator(),
    Command{Win, "cut", "Vystrihnúť", "<Control>x", [](AppDelegate& c) { edit(c, WEBKIT_EDITING_COMMAND_CUT); }},
    Command{Win, "copy", "Kopírovať", "<Control>c", [](AppDelegate& c) { edit(c, WEBKIT_EDITING_COMMAND_COPY); }},
    Command{Win, "paste", "Vložiť", "<Control>v", [](AppDelegate& c) { edit(c, WEBKIT_EDITING_COMMAND_PASTE); }},
    Command{Win, "select-all", "Vybrať všetko", "<Control>a",
            [](AppDelegate& c) { edit(c, WEBKIT_EDITING_COMMAND_SELECT_ALL); }},
};

const std::array kViewMenu{
    // Ctrl+R: the page's own reload while it has the focus (see AppDelegate::reloadFromMenu).
    Command{App, "reload", "Načítať znova", "<Control>r", [](AppDelegate& c) { c.reloadFromMenu(); }},
    separator(),
    Command{Win, "fullscreen", "Celá obrazovka", "F11", toggleFullscreen},
};

const std::array kWindowMenu{
    Command{Win, "minimize", "Minimalizovať", "<Control>m", minimise},
    Command{Win, "zoom", "Zväčšiť / zmenšiť", "", [](AppDelegate& c) { toggleMaximised(c.window()); }},
    Command{Win, "close", "Zavrieť", "<Control>w", [](AppDelegate& c) { gtk_window_close(c.window()); }},
};

const std::array kHelpMenu{
    Command{App, "help", "Pomocník Lumvexa", "<Control>question", [](AppDelegate& c) { c.openHelp(); }},
};

const std::array kMenus{
    CommandMenu{"Lumvex", kLumvexMenu},
    CommandMenu{"Úpravy", kEditMenu},
    CommandMenu{"Zobraziť", kViewMenu},
    CommandMenu{"Okno", kWindowMenu},
    CommandMenu{"Pomocník", kHelpMenu},
};

// What an action's "activate" handler needs: owned by the handler's connection.
struct Binding {
  AppDelegate* controller;
  void (*run)(AppDelegate&);
};

void activate(GSimpleAction*, GVariant*, gpointer data) {
  const auto* binding = static_cast<const Binding*>(data);
  if (!binding->controller->closing()) binding->run(*binding->controller);
}

void releaseBinding(gpointer data, GClosure*) { std::unique_ptr<Binding>(static_cast<Binding*>(data)); }

}  // namespace

std::span<const CommandMenu> commandMenus() { return kMenus; }

std::string detailedActionName(const Command& command) {
  return std::string(command.scope == CommandScope::App ? "app." : "win.") + command.name;
}

void installCommands(GActionMap* app, GActionMap* window, AppDelegate* controller) {
  for (const CommandMenu& menu : commandMenus()) {
    for (const Command& command : menu.rows) {
      if (command.isSeparator()) continue;
      const auto action = adoptGObject(g_simple_action_new(command.name, nullptr));
      auto binding = std::make_unique<Binding>(Binding{controller, command.run});
      g_signal_connect_data(action.get(), "activate", G_CALLBACK(activate), binding.release(), releaseBinding,
                            GConnectFlags{});
      g_action_map_add_action(command.scope == CommandScope::App ? app : window, G_ACTION(action.get()));
    }
  }
}

}  // namespace lumvex
