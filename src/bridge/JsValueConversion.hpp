#pragma once

#include <jsc/jsc.h>

#include "bridge/ScriptMessage.hpp"

namespace lumvex {

// Reads a message posted by the page for decideMessage: an object yields an Object with only
// the members the decision looks at (type, title, text, mode, on) that it has. Strings,
// booleans, numbers and null keep their kind; an array or object member keeps its kind but not
// its contents; anything else is Null. Anything that is not an object (arrays included) is Null.
// Nothing else of the message is read, so its size costs nothing: a page can post a huge typed
// array or a cyclic object beside the fields.
JsValue messageFromJSC(JSCValue* value);

}  // namespace lumvex
