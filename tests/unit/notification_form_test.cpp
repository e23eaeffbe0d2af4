#include "desktop/NotificationForm.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace lumvex {
namespace {

struct FormCase {
  const char* serverName;
  std::vector<std::string> capabilities;
  bool defaultAction;
  bool escapeBody;
};

TEST(NotificationForm, FollowsWhatTheServiceSaysAboutItself) {
  const FormCase cases[] = {
      // GNOME Shell raises the window only through the desktop entry, which it uses when the
      // notification has no default action.
      {"gnome-shell", {"actions", "body", "body-markup", "persistence", "sound"}, false, true},
      {"gnome-shell", {}, false, false},
      // Daemons whose default action raises the window keep it.
      {"dunst", {"actions", "body", "body-markup", "body-hyperlinks"}, true, true},
      {"xfce4-notifyd", {"actions", "body", "body-markup"}, true, true},
      {"Notification Daemon", {"actions", "body"}, true, false},
      // A service that did not answer in time: today's form, plain body.
      {"", {}, true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.serverName);
    const NotificationForm form = notificationFormFor(c.serverName, c.capabilities);
    EXPECT_EQ(form.defaultAction, c.defaultAction);
    EXPECT_EQ(form.escapeBody, c.escapeBody);
  }
}

}  // namespace
}  // namespace lumvex
