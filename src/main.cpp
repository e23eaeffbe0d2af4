// Lumvex: a desktop shell for the Lumvex web application that runs on this machine.
#include <glib.h>

#include "shell/AppDelegate.hpp"
#include "shell/Config.hpp"

int main() {
  // The shell reads no command-line argument: its inputs are LUMVEX_PORT, LUMVEX_DATA_DIR,
  // the bundle's Info.json and the server script.
  auto config = lumvex::resolveConfig(lumvex::snapshotEnvironment(), lumvex::runningBundleDir(), g_get_home_dir());
  lumvex::AppDelegate delegate(std::move(config));
  delegate.run();
  return 0;
}
