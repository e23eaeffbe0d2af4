#pragma once

#include <gio/gio.h>

#include <optional>
#include <string>
#include <string_view>

namespace lumvex::portal {

inline constexpr const char* kBusName = "org.freedesktop.portal.Desktop";
inline constexpr const char* kObjectPath = "/org/freedesktop/portal/desktop";
inline constexpr const char* kRegistryInterface = "org.freedesktop.host.portal.Registry";

// The object paths that the desktop portal gives a request and a session, from the caller's
// unique bus name (":1.42") and the token the caller chose (ASCII letters, digits and '_'):
// knowing the path before the call lets the caller listen for the answer before it can arrive.
std::string requestPath(std::string_view uniqueName, std::string_view token);
std::string sessionPath(std::string_view uniqueName, std::string_view token);

// Whether a GlobalShortcuts answer (the results of CreateSession, BindShortcuts or ListShortcuts)
// lists the shortcut `id` under "shortcuts": its trigger description (empty when the portal gives
// none) if it does, nothing if the answer lacks it or is malformed. A success response alone does
// not mean the shortcut is bound; only the listed shortcuts are.
std::optional<std::string> listedTrigger(GVariant* results, std::string_view id);

// What the answer to the registry's Register (the application id for a host application) says.
enum class Registration {
  Registered,  // the portal takes the id from now on
  NotOffered,  // no such interface (portals before 1.19.3) or no portal at all
  TooLate,     // the portal had settled the connection's id already (an earlier portal request)
  Refused,     // any other error
  NoAnswer,    // the call's deadline passed
};
// `error` is the call's error, null for a reply.
Registration registrationOutcome(const GError* error);
std::string describe(Registration outcome, std::string_view errorMessage);

}  // namespace lumvex::portal
