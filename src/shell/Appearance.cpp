#include "shell/Appearance.hpp"

#include <gtk/gtk.h>

namespace lumvex {

void applyAppearance(Appearance appearance) {
  GtkSettings* settings = gtk_settings_get_default();
  if (!settings) return;
  if (appearance == Appearance::FollowDesktop) {
    gtk_settings_reset_property(settings, "gtk-application-prefer-dark-theme");
  } else {
    g_object_set(settings, "gtk-application-prefer-dark-theme", appearance == Appearance::Dark, nullptr);
  }
}

}  // namespace lumvex
