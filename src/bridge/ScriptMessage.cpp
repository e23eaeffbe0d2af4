#include "bridge/ScriptMessage.hpp"

// Implementation pending.
