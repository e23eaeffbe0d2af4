#include "desktop/NotificationForm.hpp"

#include <algorithm>

namespace lumvex {
namespace {

// The name GNOME Shell's notification service gives in GetServerInformation.
constexpr std::string_view kGnomeShellServer = "gnome-shell";
constexpr std::string_view kBodyMarkup = "body-markup";

}  // namespace

NotificationForm notificationFormFor(std::string_view serverName, const std::vector<std::string>& capabilities) {
  return NotificationForm{
      .defaultAction = serverName != kGnomeShellServer,
      .escapeBody = std::ranges::find(capabilities, kBodyMarkup) != capabilities.end(),
  };
}

}  // namespace lumvex
