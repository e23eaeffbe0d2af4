#pragma once

#include <jsc/jsc.h>

#include "bridge/ScriptMessage.hpp"

namespace lumvex {

// Converts a value posted by the page into a JsValue: objects (string keys), arrays,
// strings, booleans, numbers and null keep their kind; anything else becomes Null. Nesting is
// bounded so a deeply nested or cyclic page value cannot exhaust the stack.
JsValue jsValueFromJSC(JSCValue* value);

}  // namespace lumvex
