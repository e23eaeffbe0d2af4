#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace lumvex {

// Which service carries the global hot key, decided from what the session offers. Pure
// decisions, no display or bus needed.
namespace hotkeyservice {

enum class DisplayKind { X11, Wayland, None };

enum class Service {
  X11Grab,         // keybinder grabs the key on the X server
  Portal,          // the desktop portal's GlobalShortcuts interface
  DesktopShortcut, // a custom shortcut of GNOME's own keyboard settings, running `lumvex --hot-key`
  Unavailable,
};

// XDG_CURRENT_DESKTOP names GNOME: one of its colon-separated names is exactly "GNOME" (GNOME
// itself, "ubuntu:GNOME", "GNOME-Classic:GNOME").
[[nodiscard]] bool isGnome(std::string_view currentDesktop);

// Whether the portal must first be asked if it offers GlobalShortcuts: only GNOME under Wayland
// has a shortcut service of its own to fall back on (GNOME 43 to 47 have no such portal).
[[nodiscard]] bool needsPortalProbe(DisplayKind display, bool gnome);

// X11 grabs; Wayland uses the portal, except on GNOME when the portal turned out to have no
// GlobalShortcuts, where GNOME's custom shortcuts take it (when their settings schemas are
// installed). Elsewhere (sway, a Plasma whose portal binds nothing) the portal's refusal leaves the
// key to the user, who can bind `lumvex --hot-key` in the desktop's own settings.
[[nodiscard]] Service choose(DisplayKind display, bool gnome, bool portalHasGlobalShortcuts,
                             bool desktopShortcutsAvailable);

}  // namespace hotkeyservice

// GNOME's list of custom shortcuts (the `custom-keybindings` object paths) with `path` in it once,
// after the user's own in their order; and without it. The user's entries are kept as they are,
// duplicates included.
[[nodiscard]] std::vector<std::string> withShortcutPath(std::vector<std::string> paths, const std::string& path);
[[nodiscard]] std::vector<std::string> withoutShortcutPath(std::vector<std::string> paths, const std::string& path);

// The command a desktop shortcut runs to ask the running instance for the hot key's action:
// `executable --hot-key`, the executable quoted for GLib's command-line parsing and with `%`
// doubled (GNOME runs the command as a desktop entry's Exec line, which expands `%` codes).
[[nodiscard]] std::string hotKeyCommandLine(std::string_view executable);

}  // namespace lumvex
