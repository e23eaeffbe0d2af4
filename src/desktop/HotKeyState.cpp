#include "desktop/HotKeyState.hpp"

// Implementation pending.
