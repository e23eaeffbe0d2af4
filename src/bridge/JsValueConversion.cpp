#include "bridge/JsValueConversion.hpp"

// Pending: full conversion.
namespace lumvex {
JsValue jsValueFromJSC(JSCValue*) { return JsValue{}; }
}  // namespace lumvex
