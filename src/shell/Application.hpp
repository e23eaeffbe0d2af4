#pragma once

#include <gtk/gtk.h>

#include <functional>
#include <string>

#include "common/GPtr.hpp"

namespace lumvex {

// The launcher's activation token for this launch (XDG_ACTIVATION_TOKEN), taken out of the
// environment so that no child inherits it; empty when there is none or it is not UTF-8. Call
// once, before the environment is snapshotted.
std::string takeLaunchActivationToken();

// The shell's GtkApplication. It differs from GTK's in two respects:
//  - a second launch that was given a Wayland activation token hands it to the running instance,
//    which raises its window with it. GTK 3 hands over only an X11 startup id
//    (DESKTOP_STARTUP_ID), which Wayland launchers may not set;
//  - `primaryStarting` runs once this process is known to be the primary instance, before GTK's
//    own start-up opens the display (which takes a good part of the shell's start), so that work
//    which needs no display can run alongside it. A second launch never runs it. GTK's start-up
//    then runs beside the threads it starts, so the locale and the environment must be settled
//    before it (see main).
// The application action that a `lumvex --hot-key` launch asks the running instance for, with
// that launch's activation token as its parameter (a string, empty without one).
inline constexpr const char* kHotKeyAction = "hot-key";

// `lumvex --hot-key`: asks the instance running in this session (the owner of `applicationId` on
// the session bus) for the hot key's action, with the launch's activation token (`launchToken`,
// else the launch's X11 startup id, DESKTOP_STARTUP_ID), and returns the
// exit status. Starts nothing: with no instance running it does nothing and returns 0 (so a
// desktop's shortcut never starts Lumvex, nor leaves anything behind); 1 when the session bus or
// the instance could not be reached (within a few seconds). Prints nothing but debug lines.
int requestHotKeyAction(const char* applicationId, const std::string& launchToken);

GObjectPtr<GtkApplication> createApplication(const char* applicationId, const std::string& launchToken,
                                             std::function<void()> primaryStarting = {});

}  // namespace lumvex
