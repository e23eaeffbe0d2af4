// Lumvex: a desktop shell for the Lumvex web application that runs on this machine.
#include <glib.h>
#include <gtk/gtk.h>

#include <clocale>
#include <cstdio>

#include "common/Identity.hpp"
#include "shell/AppDelegate.hpp"
#include "shell/Application.hpp"
#include "shell/Config.hpp"

int main(int argc, char** argv) {
  // --version, --help and mistyped options are answered before anything else: they need no
  // display, no bus and no server.
  if (const auto action = lumvex::commandLineActionFor(argc, argv); action != lumvex::CommandLineAction::Launch) {
    const std::string text = action == lumvex::CommandLineAction::PrintVersion ? lumvex::versionText(LUMVEX_VERSION)
                                                                                : lumvex::usageText(LUMVEX_HOMEPAGE);
    std::FILE* out = action == lumvex::CommandLineAction::UsageError ? stderr : stdout;
    if (action == lumvex::CommandLineAction::UsageError) std::fprintf(out, "lumvex: unknown option %s\n", argv[1]);
    std::fputs(text.c_str(), out);
    return std::fflush(out) == 0 ? lumvex::exitStatusFor(action) : 1;
  }
  // Port selection runs beside GTK's start-up (see createApplication), so the locale and the
  // environment are settled here, while this is the only thread: GTK is told to leave the locale
  // alone, and the session manager's autostart id, which GDK keeps for itself when its library
  // loads and would take out of the environment later, goes now (no child should inherit it).
  if (!std::setlocale(LC_ALL, "")) g_warning("the locale is not supported by the C library; using the C locale");
  gtk_disable_setlocale();
  g_unsetenv("DESKTOP_AUTOSTART_ID");
  // The Wayland app_id and the first half of X11's WM_CLASS are the program name, which GTK
  // would otherwise take from the executable's file name. (The class half is set at start-up.)
  g_set_prgname(lumvex::kApplicationId);
  // Taken before the snapshot: the token is for this launch's window, not for the server.
  std::string launchToken = lumvex::takeLaunchActivationToken();
  // `lumvex --hot-key` only hands the press to the running instance (a desktop's own shortcut
  // runs it); it starts no shell and opens no display.
  if (lumvex::launchModeFor(argc, argv) == lumvex::LaunchMode::HotKeyCommand) {
    return lumvex::requestHotKeyAction(lumvex::kApplicationId, launchToken);
  }
  // The shell reads no other command-line argument (one that is not an option is ignored): its
  // inputs are LUMVEX_PORT, LUMVEX_DATA_DIR, the bundle's Info.json and the server script.
  auto config = lumvex::resolveConfig(lumvex::snapshotEnvironment(), lumvex::runningBundleDir(), g_get_home_dir());
  lumvex::AppDelegate delegate(std::move(config), std::move(launchToken));
  delegate.run();
  return 0;
}
