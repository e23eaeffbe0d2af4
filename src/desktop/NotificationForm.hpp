#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace lumvex {

// How one notification is put to the notification service, from what the service said about
// itself just before (its GetServerInformation name, its capabilities; empty when it did not
// answer in time).
struct NotificationForm {
  // Whether the notification carries the "default" action, which a click on it invokes. GNOME
  // Shell sends that action's signal without an activation token, so the window could not be
  // raised under Wayland. Without the action, GNOME Shell activates the application itself (the
  // one whose window sent the notification, else the one its desktop-entry hint names): it brings
  // a running application's window forward, and a launch through the desktop entry carries a token
  // that reaches the running instance as a second launch.
  bool defaultAction = true;
  // Whether the body goes out escaped, because the service reads it as markup.
  bool escapeBody = false;
};

NotificationForm notificationFormFor(std::string_view serverName, const std::vector<std::string>& capabilities);

}  // namespace lumvex
