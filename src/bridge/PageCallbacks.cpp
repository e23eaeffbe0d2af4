#include "bridge/PageCallbacks.hpp"

// Implementation pending.
