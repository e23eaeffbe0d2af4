#pragma once

#include <gtk/gtk.h>

#include <string>

#include "common/GPtr.hpp"

namespace lumvex {

// The launcher's activation token for this launch (XDG_ACTIVATION_TOKEN), taken out of the
// environment so that no child inherits it; empty when there is none or it is not UTF-8. Call
// once, before the environment is snapshotted.
std::string takeLaunchActivationToken();

// The shell's GtkApplication. It differs from GTK's in one respect: a second launch that was
// given a Wayland activation token hands it to the running instance, which raises its window
// with it. GTK 3 hands over only an X11 startup id (DESKTOP_STARTUP_ID), which Wayland launchers
// may not set.
GObjectPtr<GtkApplication> createApplication(const char* applicationId, const std::string& launchToken);

}  // namespace lumvex
