#include "shell/MenuTable.hpp"

// Implementation pending.
