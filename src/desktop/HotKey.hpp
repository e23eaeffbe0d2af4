#pragma once

#include <functional>
#include <memory>

#include "desktop/HotKeyState.hpp"

namespace lumvex {

// The global shortcut Control+Alt+Space (keybinder on X11; under Wayland registering does
// nothing). Main thread only. `pressed` runs on the main thread after each press.
class GlobalHotKey {
 public:
  explicit GlobalHotKey(std::function<void()> pressed);
  ~GlobalHotKey();
  GlobalHotKey(const GlobalHotKey&) = delete;
  GlobalHotKey& operator=(const GlobalHotKey&) = delete;

  void setHotKey(bool on);

 private:
  struct Binding;
  std::unique_ptr<Binding> binding_;
  HotKeyState state_;
};

}  // namespace lumvex
