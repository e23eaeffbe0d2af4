#pragma once

#include <gio/gio.h>

#include <memory>
#include <string>

#include "common/GPtr.hpp"

namespace lumvex {

namespace desktopshortcut {
inline constexpr const char* kListSchema = "org.gnome.settings-daemon.plugins.media-keys";
inline constexpr const char* kListKey = "custom-keybindings";
inline constexpr const char* kEntrySchema = "org.gnome.settings-daemon.plugins.media-keys.custom-keybinding";
// The shell's own entry among the user's custom shortcuts (GNOME's keyboard settings name theirs
// custom0, custom1, ...).
inline constexpr const char* kEntryPath = "/org/gnome/settings-daemon/plugins/media-keys/custom-keybindings/lumvex-hot-key/";
// GNOME's accelerator notation for Control+Alt+Space.
inline constexpr const char* kBinding = "<Control><Alt>space";
}  // namespace desktopshortcut

// The hot key as one of the user's custom keyboard shortcuts in GNOME's settings (read by
// gnome-settings-daemon's media keys plugin, which runs the command on each press with an
// activation token). Everything goes through GSettings; the user's other custom shortcuts are
// left as they are. Main thread only.
class DesktopShortcut {
 public:
  // Null when either of GNOME's schemas is not installed in `schemas` (nothing is touched then).
  // `backend`: where the settings are kept (null: the default, dconf on GNOME).
  static std::unique_ptr<DesktopShortcut> find(GSettingsSchemaSource* schemas, GSettingsBackend* backend = nullptr);
  // The same, from the installed schemas.
  static std::unique_ptr<DesktopShortcut> findInstalled();

  ~DesktopShortcut();
  DesktopShortcut(const DesktopShortcut&) = delete;
  DesktopShortcut& operator=(const DesktopShortcut&) = delete;

  // Writes the entry (its name, the key and `command`), then lists it. True when written.
  bool add(const std::string& command);
  // Takes the entry out of the list and resets its keys, so that nothing of it is left in the
  // user's settings; writes only what is there to remove (a stale entry of an earlier run that
  // ended without removing it, or the one `add` made).
  void remove();
  // Waits until the writes have reached the settings' store (before the process ends).
  void flush();

 private:
  DesktopShortcut(GObjectPtr<GSettings> list, GObjectPtr<GSettings> entry);

  GObjectPtr<GSettings> list_;
  GObjectPtr<GSettings> entry_;
};

}  // namespace lumvex
