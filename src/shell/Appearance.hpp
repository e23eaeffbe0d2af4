#pragma once

#include "bridge/ScriptMessage.hpp"

namespace lumvex {

// Light, dark, or back to the desktop's own choice, for every window of the application; the
// page's prefers-color-scheme follows.
void applyAppearance(Appearance appearance);

}  // namespace lumvex
