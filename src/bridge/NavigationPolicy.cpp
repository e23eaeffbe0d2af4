#include "bridge/NavigationPolicy.hpp"

// Implementation pending.
