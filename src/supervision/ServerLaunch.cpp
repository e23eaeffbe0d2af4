#include "supervision/ServerLaunch.hpp"

// Implementation pending.
