#include "supervision/ServerLog.hpp"

// Implementation pending.
