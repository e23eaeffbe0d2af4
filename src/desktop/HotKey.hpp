#pragma once

#include <gio/gio.h>

#include <functional>
#include <memory>
#include <string>

#include "desktop/HotKeyState.hpp"

namespace lumvex {

class GlobalShortcutsPortal;

// The global shortcut Control+Alt+Space: grabbed on the X server under X11 (keybinder), bound
// through the desktop portal's GlobalShortcuts interface under Wayland, and without effect where
// neither is available. Main thread only. `pressed` runs on the main thread after each press,
// with the activation token that came with it (Wayland; empty otherwise).
class GlobalHotKey {
 public:
  // `bus`: the session bus that the portal is reached on (may be null).
  GlobalHotKey(std::function<void(const std::string& activationToken)> pressed, GDBusConnection* bus);
  ~GlobalHotKey();
  GlobalHotKey(const GlobalHotKey&) = delete;
  GlobalHotKey& operator=(const GlobalHotKey&) = delete;

  void setHotKey(bool on);

 private:
  struct Binding;
  std::unique_ptr<Binding> binding_;
  std::unique_ptr<GlobalShortcutsPortal> portal_;  // under Wayland only
  HotKeyState state_;
};

}  // namespace lumvex
