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

Registration registrationOutcome(const GError* error) {
  if (!error) return Registration::Registered;
  if (g_error_matches(error, G_IO_ERROR, G_IO_ERROR_TIMED_OUT)) return Registration::NoAnswer;
  if (g_error_matches(error, G_DBUS_ERROR, G_DBUS_ERROR_UNKNOWN_METHOD) ||
      g_error_matches(error, G_DBUS_ERROR, G_DBUS_ERROR_UNKNOWN_INTERFACE) ||
      g_error_matches(error, G_DBUS_ERROR, G_DBUS_ERROR_UNKNOWN_OBJECT) ||
      g_error_matches(error, G_DBUS_ERROR, G_DBUS_ERROR_SERVICE_UNKNOWN) ||
      g_error_matches(error, G_DBUS_ERROR, G_DBUS_ERROR_NAME_HAS_NO_OWNER)) {
    return Registration::NotOffered;
  }
  // The portal's own error, which GLib knows only by name.
  const GCharPtr name(g_dbus_error_get_remote_error(error));
  if (name && std::string_view(name.get()) == "org.freedesktop.portal.Error.InvalidArgument") {
    return Registration::TooLate;
  }
  return Registration::Refused;
}

std::string describe(Registration outcome, std::string_view errorMessage) {
  switch (outcome) {
    case Registration::Registered:
      return "registered with the portal";
    case Registration::NotOffered:
      return "the portal has no registry (" + std::string(errorMessage) + ")";
    case Registration::TooLate:
      return "registered too late (" + std::string(errorMessage) + ")";
    case Registration::Refused:
      return "refused (" + std::string(errorMessage) + ")";
    case Registration::NoAnswer:
      return "no answer in time";
  }
  return {};
}

}  // namespace lumvex::portal
