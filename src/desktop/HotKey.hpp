#pragma once

#include <gio/gio.h>

#include <functional>
#include <memory>
#include <string>

#include "common/GPtr.hpp"
#include "desktop/HotKeyState.hpp"

namespace lumvex {

class GlobalShortcutsPortal;
class DesktopShortcut;

// The global shortcut Control+Alt+Space: grabbed on the X server under X11 (keybinder), bound
// through the desktop portal's GlobalShortcuts interface under Wayland, or, on GNOME without that
// portal, kept as one of the user's custom shortcuts in GNOME's keyboard settings, which runs
// `lumvex --hot-key` (see `commandReceived`). Elsewhere it has no effect of its own, and the user
// may bind that command in the desktop's settings. Main thread only. `pressed` runs on the main
// thread after each press, with the activation token that came with it (Wayland; empty otherwise).
class GlobalHotKey {
 public:
  // `bus`: the session bus that the portal is reached on (may be null). `command`: the command
  // line of the desktop shortcut (see hotKeyCommandLine).
  GlobalHotKey(std::function<void(const std::string& activationToken)> pressed, GDBusConnection* bus,
               std::string command);
  ~GlobalHotKey();
  GlobalHotKey(const GlobalHotKey&) = delete;
  GlobalHotKey& operator=(const GlobalHotKey&) = delete;

  void setHotKey(bool on);
  // `lumvex --hot-key` was run (by a desktop shortcut, with that press's token): a press, while
  // the page has the hot key on; nothing otherwise.
  void commandReceived(const std::string& activationToken);

 private:
  struct Binding;
  void useX11Grab();
  void usePortal(GDBusConnection* bus);
  void useDesktopShortcut(std::unique_ptr<DesktopShortcut> shortcut);
  void probePortal(GDBusConnection* bus);

  std::unique_ptr<Binding> binding_;
  std::unique_ptr<GlobalShortcutsPortal> portal_;  // under Wayland only
  std::unique_ptr<DesktopShortcut> desktopShortcut_;  // GNOME's settings: stale entries, then GNOME without the portal
  std::string command_;
  GObjectPtr<GCancellable> probe_;  // while the portal is being asked whether it has GlobalShortcuts
  HotKeyState state_;
  bool on_ = false;  // the page's last request
};

}  // namespace lumvex
