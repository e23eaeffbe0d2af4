#include "bridge/JsValueConversion.hpp"

#include <memory>
#include <string>

#include "common/GPtr.hpp"

namespace lumvex {
namespace {

// The members decideMessage reads; no other member of a message is ever looked at.
constexpr const char* kMessageMembers[] = {"type", "title", "text", "mode", "on"};

// The first `units` code units of a string, or the string itself when it is no longer; a
// surrogate pair at the end is left out whole rather than split. Run in the context that holds
// the page's value, which in the shell is the one WebKit keeps for posted messages: no page code
// runs there.
constexpr const char* kPrefixFunction =
    "(function (s, units) {"
    "  if (s.length <= units) return s;"
    "  var last = s.charCodeAt(units - 1);"
    "  return s.slice(0, last >= 0xD800 && last <= 0xDBFF ? units - 1 : units);"
    "})";

// Keeps characters after an embedded NUL, which a C string would cut off.
std::string bytesOf(JSCValue* value) {
  const GBytesPtr bytes(jsc_value_to_string_as_bytes(value));
  if (!bytes) return {};
  gsize size = 0;
  const auto* data = static_cast<const char*>(g_bytes_get_data(bytes.get(), &size));
  return data ? std::string(data, size) : std::string();
}

// One member's value, without looking inside containers.
JsValue memberValue(JSCValue* value) {
  if (!value || jsc_value_is_null(value) || jsc_value_is_undefined(value)) return JsValue{};
  if (jsc_value_is_boolean(value)) return JsValue{static_cast<bool>(jsc_value_to_boolean(value))};
  if (jsc_value_is_number(value)) return JsValue{jsc_value_to_double(value)};
  if (jsc_value_is_string(value)) return JsValue{pageStringFromJSC(value)};
  if (jsc_value_is_array(value)) return JsValue{JsValue::Array{}};
  if (jsc_value_is_function(value)) return JsValue{};
  if (jsc_value_is_object(value)) return JsValue{JsValue::Object{}};
  return JsValue{};
}

}  // namespace

std::string pageStringFromJSC(JSCValue* value) {
  if (!value || !jsc_value_is_string(value)) return {};
  JSCContext* context = jsc_value_get_context(value);
  const auto prefix = adoptGObject(jsc_context_evaluate(context, kPrefixFunction, -1));
  GObjectPtr<JSCValue> kept;
  if (prefix && jsc_value_is_function(prefix.get())) {
    kept = adoptGObject(jsc_value_function_call(prefix.get(), JSC_TYPE_VALUE, value, G_TYPE_INT,
                                                static_cast<gint>(kPageStringUnits), G_TYPE_NONE));
  }
  if (!kept || !jsc_value_is_string(kept.get())) {
    // Cannot happen with the engine's own functions; even then nothing is read whole.
    jsc_context_clear_exception(context);
    g_debug("a page string could not be read");
    return {};
  }
  return bytesOf(kept.get());
}

JsValue messageFromJSC(JSCValue* value) {
  if (!value || !jsc_value_is_object(value) || jsc_value_is_array(value) || jsc_value_is_function(value)) {
    return JsValue{};
  }
  JsValue::Object members;
  for (const char* name : kMessageMembers) {
    if (!jsc_value_object_has_property(value, name)) continue;
    const auto member = adoptGObject(jsc_value_object_get_property(value, name));
    members.emplace(name, memberValue(member.get()));
  }
  return JsValue{std::move(members)};
}

}  // namespace lumvex
