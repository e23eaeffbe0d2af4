#include "desktop/PortalHandles.hpp"

#include <algorithm>

#include "common/GPtr.hpp"

namespace lumvex::portal {
namespace {

// ":1.42" -> "1_42"
std::string senderElement(std::string_view uniqueName) {
  if (uniqueName.starts_with(':')) uniqueName.remove_prefix(1);
  std::string element(uniqueName);
  std::replace(element.begin(), element.end(), '.', '_');
  return element;
}

}  // namespace

std::string requestPath(std::string_view uniqueName, std::string_view token) {
  return std::string(kObjectPath) + "/request/" + senderElement(uniqueName) + "/" + std::string(token);
}

std::string sessionPath(std::string_view uniqueName, std::string_view token) {
  return std::string(kObjectPath) + "/session/" + senderElement(uniqueName) + "/" + std::string(token);
}

std::optional<std::string> listedTrigger(GVariant* results, std::string_view id) {
  if (!results || !g_variant_is_of_type(results, G_VARIANT_TYPE_VARDICT)) return std::nullopt;
  const GVariantPtr shortcuts(g_variant_lookup_value(results, "shortcuts", G_VARIANT_TYPE("a(sa{sv})")));
  if (!shortcuts) return std::nullopt;
  std::optional<std::string> trigger;
  GVariantIter iter;
  g_variant_iter_init(&iter, shortcuts.get());
  const char* shortcutId = nullptr;
  GVariant* properties = nullptr;
  while (!trigger && g_variant_iter_next(&iter, "(&s@a{sv})", &shortcutId, &properties)) {
    const GVariantPtr ownedProperties(properties);
    if (id == shortcutId) {
      const char* description = nullptr;
      trigger = g_variant_lookup(properties, "trigger_description", "&s", &description) ? description : "";
    }
  }
  return trigger;
}

}  // namespace lumvex::portal
