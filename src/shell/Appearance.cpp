#include "shell/Appearance.hpp"

#include <gtk/gtk.h>

#include <utility>

namespace lumvex {

void applyAppearance(Appearance appearance) {
  GtkSettings* settings = gtk_settings_get_default();
  if (!settings) return;
  g_debug("appearance: %s", appearance == Appearance::FollowDesktop ? "the desktop's"
                            : appearance == Appearance::Dark         ? "dark"
                                                                     : "light");
  if (appearance == Appearance::FollowDesktop) {
    gtk_settings_reset_property(settings, "gtk-application-prefer-dark-theme");
  } else {
    g_object_set(settings, "gtk-application-prefer-dark-theme", appearance == Appearance::Dark, nullptr);
  }
}

AppearanceSwitch::~AppearanceSwitch() {
  if (idle_) g_source_remove(std::exchange(idle_, 0));
}

void AppearanceSwitch::request(Appearance appearance) {
  if (requests_.request(appearance)) idle_ = g_idle_add(applyPending, this);
}

gboolean AppearanceSwitch::applyPending(gpointer self) {
  auto* appearance = static_cast<AppearanceSwitch*>(self);
  appearance->idle_ = 0;
  if (const auto wanted = appearance->requests_.take()) applyAppearance(*wanted);
  return G_SOURCE_REMOVE;
}

}  // namespace lumvex
