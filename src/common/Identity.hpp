#pragma once

namespace lumvex {

// The application's one identity: the GApplication id, the Wayland app_id, both halves of the
// X11 WM_CLASS, the desktop entry's file name and its StartupWMClass, and the icon name. A
// desktop matches a window to its launcher (icon, grouping) only when all of these agree.
inline constexpr const char* kApplicationId = "org.lumvex.Lumvex";

}  // namespace lumvex
