#include "desktop/HotKeyState.hpp"

namespace lumvex {

void HotKeyState::setHotKey(bool on) {
  // Every request starts from no registration, so "on" twice leaves exactly one.
  if (registered_) {
    if (registrar_.unregisterKey) registrar_.unregisterKey();
    registered_ = false;
  }
  if (!on) return;

  // The handler is installed once for the life of the process, whatever installing returned.
  if (!handlerInstalled_) {
    if (registrar_.installHandler) registrar_.installHandler();
    handlerInstalled_ = true;
  }

  // A failed registration (the combination held by another client, or no X11 display) leaves
  // nothing registered, so nothing is unregistered for it later.
  registered_ = registrar_.registerKey && registrar_.registerKey();
}

}  // namespace lumvex
