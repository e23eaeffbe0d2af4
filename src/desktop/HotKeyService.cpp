/*
 * Decides, without side effects, which service carries the hot key, and builds the path list and
 * command line for a desktop shortcut. For GNOME under Wayland, choose needs the answer of the
 * probe that needsPortalProbe calls for.
 */
#include "desktop/HotKeyService.hpp"

#include <glib.h>

#include <algorithm>

#include "common/GPtr.hpp"

namespace lumvex {
namespace hotkeyservice {

bool isGnome(std::string_view currentDesktop) {
  while (true) {
    const auto colon = currentDesktop.find(':');
    // Without a colon left, substr takes the whole rest, so the last name is compared too:
    // "ubuntu:GNOME" fails on "ubuntu", then matches.
    if (currentDesktop.substr(0, colon) == "GNOME") return true;
    if (colon == std::string_view::npos) return false;
    currentDesktop.remove_prefix(colon + 1);
  }
}

bool needsPortalProbe(DisplayKind display, bool gnome) { return display == DisplayKind::Wayland && gnome; }

Service choose(DisplayKind display, bool gnome, bool portalHasGlobalShortcuts, bool desktopShortcutsAvailable) {
  switch (display) {
    case DisplayKind::X11:
      return Service::X11Grab;
    case DisplayKind::Wayland:
      // Outside GNOME the portal is chosen even when the flag is false, because no probe was made
      // there.
      if (!gnome || portalHasGlobalShortcuts) return Service::Portal;
      return desktopShortcutsAvailable ? Service::DesktopShortcut : Service::Unavailable;
    case DisplayKind::None:
      break;
  }
  return Service::Unavailable;
}

}  // namespace hotkeyservice

std::vector<std::string> withShortcutPath(std::vector<std::string> paths, const std::string& path) {
  if (std::find(paths.begin(), paths.end(), path) == paths.end()) paths.push_back(path);
  return paths;
}

std::vector<std::string> withoutShortcutPath(std::vector<std::string> paths, const std::string& path) {
  std::erase(paths, path);
  return paths;
}

std::string hotKeyCommandLine(std::string_view executable) {
  std::string escaped;
  for (const char c : executable) {
    escaped += c;
    // Doubled before quoting, so /opt/a%b becomes '/opt/a%%b' --hot-key.
    if (c == '%') escaped += '%';
  }
  const GCharPtr quoted(g_shell_quote(escaped.c_str()));
  return std::string(quoted.get()) + " --hot-key";
}

}  // namespace lumvex
