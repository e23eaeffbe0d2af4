#include "desktop/HotKey.hpp"

#include <gdk/gdk.h>
#include <keybinder.h>

#include "common/MainThread.hpp"
#include "desktop/Display.hpp"
#include "desktop/GlobalShortcutsPortal.hpp"
#include "desktop/HotKeyNotation.hpp"

namespace lumvex {
namespace {

using hotkey::kAccelerator;

enum class HotKeyService { X11Grab, Portal, Unavailable };

// keybinder grabs keys on the X server; a Wayland client cannot grab keys and asks the desktop
// portal instead. With no display at all, the shortcut stays unregistered, as a failed
// registration would leave it.
HotKeyService serviceForDisplay() {
  GdkDisplay* display = gdk_display_get_default();
  if (isX11Display(display)) return HotKeyService::X11Grab;
  if (isWaylandDisplay(display)) return HotKeyService::Portal;
  return HotKeyService::Unavailable;
}

HotKeyRegistrar noRegistrar() {
  return HotKeyRegistrar{.installHandler = [] {}, .registerKey = [] { return false; }, .unregisterKey = [] {}};
}

}  // namespace

struct GlobalHotKey::Binding {
  // Shared with the work queued by presses, which skips it once the hot key is gone.
  std::shared_ptr<std::function<void(const std::string&)>> pressed;

  // Called by keybinder from the X event filter. It only queues the work, as a hot key
  // handler must; `pressed` then runs from the main loop. X11 raises with the server time, so
  // there is no token.
  static void keyPressed(const char* /*keystring*/, void* data) {
    std::weak_ptr<std::function<void(const std::string&)>> pressed = static_cast<Binding*>(data)->pressed;
    runOnMain([pressed] {
      if (const auto handler = pressed.lock()) (*handler)({});
    });
  }
};

GlobalHotKey::GlobalHotKey(std::function<void(const std::string&)> pressed, GDBusConnection* bus)
    : binding_(std::make_unique<Binding>(
          Binding{std::make_shared<std::function<void(const std::string&)>>(std::move(pressed))})),
      state_(noRegistrar()) {
  switch (serviceForDisplay()) {
    case HotKeyService::X11Grab:
      state_ = HotKeyState(HotKeyRegistrar{
          .installHandler = [] { keybinder_init(); },
          .registerKey =
              [binding = binding_.get()] {
                const bool bound = keybinder_bind(kAccelerator, &Binding::keyPressed, binding) != FALSE;
                g_debug("hot key %s: %s", kAccelerator,
                        bound ? "grabbed on the X server" : "not grabbed (another program holds it?)");
                return bound;
              },
          .unregisterKey = [] { keybinder_unbind(kAccelerator, &Binding::keyPressed); },
      });
      break;
    case HotKeyService::Portal: {
      // The portal's signal already arrives on the main loop, and `pressed` lives as long as
      // the portal, which is destroyed first.
      portal_ = std::make_unique<GlobalShortcutsPortal>(
          bus, [pressed = binding_->pressed](const std::string& activationToken) { (*pressed)(activationToken); },
          [this](bool bound) {
            if (!bound) state_.registrationFailed();
          });
      GlobalShortcutsPortal* portal = portal_.get();
      state_ = HotKeyState(HotKeyRegistrar{
          .installHandler = [portal] { portal->listen(); },
          .registerKey = [portal] { return portal->bind(); },
          .unregisterKey = [portal] { portal->unbind(); },
      });
      break;
    }
    case HotKeyService::Unavailable:
      g_debug("hot key: neither an X11 nor a Wayland display; it will have no effect");
      break;
  }
}

GlobalHotKey::~GlobalHotKey() {
  // keybinder holds a pointer to the binding; a key still grabbed would call into freed memory.
  // A portal session ends with the process (the portal closes it when the shell leaves the bus).
  if (state_.registered() && !portal_) keybinder_unbind(kAccelerator, &Binding::keyPressed);
}

void GlobalHotKey::setHotKey(bool on) { state_.setHotKey(on); }

}  // namespace lumvex
