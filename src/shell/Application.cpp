#include "shell/Application.hpp"

namespace lumvex {
namespace {

constexpr const char* kActivationTokenVariable = "XDG_ACTIVATION_TOKEN";
constexpr const char* kLaunchTokenKey = "lumvex-launch-token";
// The platform-data key under which GTK's running instance looks for the launch's startup id or
// activation token before it emits "activate".
constexpr const char* kStartupIdKey = "desktop-startup-id";

void (*gtkAddPlatformData)(GApplication*, GVariantBuilder*) = nullptr;

// Runs in the launching process when it finds an instance already running, to describe this
// launch to it.
void addPlatformData(GApplication* application, GVariantBuilder* builder) {
  const auto* token = static_cast<const char*>(g_object_get_data(G_OBJECT(application), kLaunchTokenKey));
  if (token) {
    g_variant_builder_add(builder, "{sv}", kStartupIdKey, g_variant_new_string(token));
  } else if (gtkAddPlatformData) {
    gtkAddPlatformData(application, builder);
  }
}

void classInit(gpointer klass, gpointer) {
  auto* applicationClass = G_APPLICATION_CLASS(klass);
  gtkAddPlatformData = applicationClass->add_platform_data;
  applicationClass->add_platform_data = addPlatformData;
}

GType applicationType() {
  static const GType type = [] {
    GTypeQuery parent{};
    g_type_query(GTK_TYPE_APPLICATION, &parent);
    return g_type_register_static_simple(GTK_TYPE_APPLICATION, "LumvexApplication", parent.class_size, classInit,
                                         parent.instance_size, nullptr, GTypeFlags{});
  }();
  return type;
}

}  // namespace

std::string takeLaunchActivationToken() {
  const char* value = g_getenv(kActivationTokenVariable);
  std::string token = value && g_utf8_validate(value, -1, nullptr) ? value : "";
  g_unsetenv(kActivationTokenVariable);
  return token;
}

GObjectPtr<GtkApplication> createApplication(const char* applicationId, const std::string& launchToken) {
  auto application = adoptGObject(GTK_APPLICATION(
      g_object_new(applicationType(), "application-id", applicationId, "flags", G_APPLICATION_DEFAULT_FLAGS, nullptr)));
  if (!launchToken.empty()) {
    g_object_set_data_full(G_OBJECT(application.get()), kLaunchTokenKey, g_strdup(launchToken.c_str()), g_free);
  }
  return application;
}

}  // namespace lumvex
