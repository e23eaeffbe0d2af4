#include "bridge/JsValueConversion.hpp"

#include <memory>
#include <string>

#include "common/GPtr.hpp"

namespace lumvex {
namespace {

// The members decideMessage reads; no other member of a message is ever looked at.
constexpr const char* kMessageMembers[] = {"type", "title", "text", "mode", "on"};

struct GBytesUnref {
  void operator()(GBytes* bytes) const noexcept {
    if (bytes) g_bytes_unref(bytes);
  }
};
using GBytesPtr = std::unique_ptr<GBytes, GBytesUnref>;

// Keeps characters after an embedded NUL, which a C string would cut off.
std::string stringOf(JSCValue* value) {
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
  if (jsc_value_is_string(value)) return JsValue{stringOf(value)};
  if (jsc_value_is_array(value)) return JsValue{JsValue::Array{}};
  if (jsc_value_is_function(value)) return JsValue{};
  if (jsc_value_is_object(value)) return JsValue{JsValue::Object{}};
  return JsValue{};
}

}  // namespace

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
