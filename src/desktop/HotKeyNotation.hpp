#pragma once

namespace lumvex {

// The global hot key, Control+Alt+Space, in the two notations of the services that take it.
namespace hotkey {
// GTK's accelerator notation, read by keybinder on X11. keybinder grabs the key by its keycode,
// so it is a key position.
inline constexpr const char* kAccelerator = "<Ctrl><Alt>space";
// The XDG shortcut notation, read by the desktop portal's GlobalShortcuts interface (Wayland).
// Only a preference: the portal or the user may assign another trigger.
inline constexpr const char* kPreferredTrigger = "CTRL+ALT+space";
}  // namespace hotkey

}  // namespace lumvex
