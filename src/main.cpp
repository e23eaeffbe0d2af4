// Lumvex: a desktop shell for the Lumvex web application that runs on this machine.
#include <glib.h>

#include "shell/AppDelegate.hpp"
#include "shell/Application.hpp"
#include "shell/Config.hpp"
#include "shell/Identity.hpp"

int main() {
  // The Wayland app_id and the first half of X11's WM_CLASS are the program name, which GTK
  // would otherwise take from the executable's file name. (The class half is set at start-up.)
  g_set_prgname(lumvex::kApplicationId);
  // Taken before the snapshot: the token is for this launch's window, not for the server.
  std::string launchToken = lumvex::takeLaunchActivationToken();
  // The shell reads no command-line argument: its inputs are LUMVEX_PORT, LUMVEX_DATA_DIR,
  // the bundle's Info.json and the server script.
  auto config = lumvex::resolveConfig(lumvex::snapshotEnvironment(), lumvex::runningBundleDir(), g_get_home_dir());
  lumvex::AppDelegate delegate(std::move(config), std::move(launchToken));
  delegate.run();
  return 0;
}
