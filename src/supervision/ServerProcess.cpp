#include "supervision/ServerProcess.hpp"

// Implementation pending.
