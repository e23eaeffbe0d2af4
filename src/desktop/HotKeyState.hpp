#pragma once

#include <functional>

namespace lumvex {

// The global hot key's registration state, driven by the page's "hotkey" messages. The
// registrar does the platform work; this class decides when.
struct HotKeyRegistrar {
  std::function<void()> installHandler;  // once per process
  std::function<bool()> registerKey;     // result kept only to know what to remove
  std::function<void()> unregisterKey;
};

class HotKeyState {
 public:
  explicit HotKeyState(HotKeyRegistrar registrar) : registrar_(std::move(registrar)) {}

  // On: any old registration is removed first, then the key is registered afresh (the
  // handler installed on the first call). Off: the registration is removed.
  void setHotKey(bool on);
  // The registrar learned only later that the last registration did not take (a desktop portal
  // answers after `registerKey` has returned): the state becomes that of a failed registration,
  // with nothing to remove.
  void registrationFailed() noexcept { registered_ = false; }

  [[nodiscard]] bool registered() const noexcept { return registered_; }
  [[nodiscard]] bool handlerInstalled() const noexcept { return handlerInstalled_; }

 private:
  HotKeyRegistrar registrar_;
  bool registered_ = false;  // the registrar holds a registration of the key
  bool handlerInstalled_ = false;
};

}  // namespace lumvex
