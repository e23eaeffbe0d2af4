#include "bridge/JsValueConversion.hpp"

#include <cstddef>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "common/GPtr.hpp"

namespace lumvex {
namespace {

// Containers nested deeper than this become Null. Posted values are structured clones, so a
// page can send a cyclic object; the bound ends the walk through it.
constexpr int kMaxDepth = 32;

// At most this many values are converted per message; the rest become Null. Depth alone does
// not bound the work: an object that refers to itself under two keys doubles at every level,
// and a sparse array can claim a length of four billion.
constexpr std::size_t kMaxValues = 100'000;

struct GStrvFree {
  void operator()(gchar** strv) const noexcept { g_strfreev(strv); }
};
using GStrvPtr = std::unique_ptr<gchar*, GStrvFree>;

struct GBytesUnref {
  void operator()(GBytes* bytes) const noexcept {
    if (bytes) g_bytes_unref(bytes);
  }
};
using GBytesPtr = std::unique_ptr<GBytes, GBytesUnref>;

class Converter {
 public:
  JsValue convert(JSCValue* value, int depth) {
    if (!value || budget_ == 0) return JsValue{};
    --budget_;

    if (jsc_value_is_null(value) || jsc_value_is_undefined(value)) return JsValue{};
    if (jsc_value_is_boolean(value)) return JsValue{static_cast<bool>(jsc_value_to_boolean(value))};
    if (jsc_value_is_number(value)) return JsValue{jsc_value_to_double(value)};
    if (jsc_value_is_string(value)) return JsValue{stringOf(value)};
    // Arrays are objects too, so they are recognised first.
    if (jsc_value_is_array(value)) return depth < kMaxDepth ? arrayOf(value, depth) : JsValue{};
    if (jsc_value_is_function(value)) return JsValue{};
    if (jsc_value_is_object(value)) return depth < kMaxDepth ? objectOf(value, depth) : JsValue{};
    return JsValue{};
  }

 private:
  // Keeps characters after an embedded NUL, which a C string would cut off.
  static std::string stringOf(JSCValue* value) {
    const GBytesPtr bytes(jsc_value_to_string_as_bytes(value));
    if (!bytes) return {};
    gsize size = 0;
    const auto* data = static_cast<const char*>(g_bytes_get_data(bytes.get(), &size));
    return data ? std::string(data, size) : std::string();
  }

  JsValue arrayOf(JSCValue* array, int depth) {
    const auto length = adoptGObject(jsc_value_object_get_property(array, "length"));
    const double count = length && jsc_value_is_number(length.get()) ? jsc_value_to_double(length.get()) : 0.0;
    JsValue::Array elements;
    for (guint index = 0; static_cast<double>(index) < count && budget_ > 0; ++index) {
      const auto element = adoptGObject(jsc_value_object_get_property_at_index(array, index));
      elements.push_back(convert(element.get(), depth + 1));
    }
    return JsValue{std::move(elements)};
  }

  // Plain members first, nested ones after: the web view does not keep the page's key order,
  // so a huge nested member may be listed before "type", and it must not use up the budget
  // before the message's own fields are read.
  JsValue objectOf(JSCValue* object, int depth) {
    JsValue::Object members;
    std::vector<std::pair<const char*, GObjectPtr<JSCValue>>> nested;
    const GStrvPtr names(jsc_value_object_enumerate_properties(object));
    for (gchar** name = names.get(); name && *name && budget_ > 0; ++name) {
      auto member = adoptGObject(jsc_value_object_get_property(object, *name));
      if (isContainer(member.get())) {
        --budget_;  // the look-up counts, so an object with millions of keys is not listed in full
        nested.emplace_back(*name, std::move(member));
      } else {
        members.insert_or_assign(*name, convert(member.get(), depth + 1));
      }
    }
    for (const auto& [name, member] : nested) members.insert_or_assign(name, convert(member.get(), depth + 1));
    return JsValue{std::move(members)};
  }

  static bool isContainer(JSCValue* value) {
    return value && (jsc_value_is_array(value) || (jsc_value_is_object(value) && !jsc_value_is_function(value)));
  }

  std::size_t budget_ = kMaxValues;
};

}  // namespace

JsValue jsValueFromJSC(JSCValue* value) { return Converter{}.convert(value, 0); }

}  // namespace lumvex
