#include "desktop/HotKey.hpp"

#include <gdk/gdk.h>
#include <gdk/gdkx.h>
#include <keybinder.h>

#include "common/MainThread.hpp"

namespace lumvex {
namespace {

// Control+Alt+Space; keybinder grabs the key by its keycode, so it is a key position.
constexpr const char* kAccelerator = "<Ctrl><Alt>space";

// keybinder grabs keys on the X server. Under Wayland (or with no display) there is nothing to
// grab, and the shortcut stays unregistered, as a failed registration would leave it.
bool onX11() {
  GdkDisplay* display = gdk_display_get_default();
  return display && GDK_IS_X11_DISPLAY(display);
}

}  // namespace

struct GlobalHotKey::Binding {
  // Shared with the work queued by presses, which skips it once the hot key is gone.
  std::shared_ptr<std::function<void()>> pressed;

  // Called by keybinder from the X event filter. It only queues the work, as a hot key
  // handler must; `pressed` then runs from the main loop.
  static void keyPressed(const char* /*keystring*/, void* data) {
    std::weak_ptr<std::function<void()>> pressed = static_cast<Binding*>(data)->pressed;
    runOnMain([pressed] {
      if (const auto handler = pressed.lock()) (*handler)();
    });
  }
};

GlobalHotKey::GlobalHotKey(std::function<void()> pressed)
    : binding_(std::make_unique<Binding>(Binding{std::make_shared<std::function<void()>>(std::move(pressed))})),
      state_(HotKeyRegistrar{
          .installHandler =
              [] {
                if (onX11()) keybinder_init();
              },
          .registerKey =
              [binding = binding_.get()] {
                return onX11() && keybinder_bind(kAccelerator, &Binding::keyPressed, binding) != FALSE;
              },
          .unregisterKey = [] { keybinder_unbind(kAccelerator, &Binding::keyPressed); },
      }) {}

GlobalHotKey::~GlobalHotKey() {
  // keybinder holds a pointer to the binding; a key still grabbed would call into freed memory.
  if (state_.registered()) keybinder_unbind(kAccelerator, &Binding::keyPressed);
}

void GlobalHotKey::setHotKey(bool on) { state_.setHotKey(on); }

}  // namespace lumvex
