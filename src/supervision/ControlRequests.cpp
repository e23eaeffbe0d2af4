#include "supervision/ControlRequests.hpp"

// Implementation pending.
