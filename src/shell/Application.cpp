#include "shell/Application.hpp"

#include <memory>
#include <utility>

namespace lumvex {
namespace {

constexpr const char* kActivationTokenVariable = "XDG_ACTIVATION_TOKEN";
constexpr const char* kLaunchTokenKey = "lumvex-launch-token";
// The platform-data key under which GTK's running instance looks for the launch's startup id or
// activation token before it emits "activate".
constexpr const char* kStartupIdKey = "desktop-startup-id";
constexpr const char* kPrimaryStartingKey = "lumvex-primary-starting";

void (*gtkAddPlatformData)(GApplication*, GVariantBuilder*) = nullptr;
void (*gtkStartup)(GApplication*) = nullptr;

// Runs in the primary instance only, once it holds the application's name on the bus: first the
// shell's early work, then GTK's own start-up, which opens the display.
void startup(GApplication* application) {
  if (const auto* primaryStarting =
          static_cast<const std::function<void()>*>(g_object_get_data(G_OBJECT(application), kPrimaryStartingKey))) {
    (*primaryStarting)();
  }
  gtkStartup(application);
}

// Runs in the launching process when it finds an instance already running, to describe this
// launch to it.
// Workaround: the launch's Wayland activation token is handed over as the startup id.
// Reason: the running instance needs the token to raise its window under Wayland.
// Upstream: GTK 3 hands over only an X11 startup id (DESKTOP_STARTUP_ID), which Wayland
// launchers may not set; its running instance reads the startup id under this key for both.
// When it can go: once GTK hands XDG_ACTIVATION_TOKEN over itself: without this override,
// tests/wayland's second-launch case must still bring the window forward.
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
  gtkStartup = applicationClass->startup;
  applicationClass->startup = startup;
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

GObjectPtr<GtkApplication> createApplication(const char* applicationId, const std::string& launchToken,
                                             std::function<void()> primaryStarting) {
  auto application = adoptGObject(GTK_APPLICATION(
      g_object_new(applicationType(), "application-id", applicationId, "flags", G_APPLICATION_DEFAULT_FLAGS, nullptr)));
  if (!launchToken.empty()) {
    g_object_set_data_full(G_OBJECT(application.get()), kLaunchTokenKey, g_strdup(launchToken.c_str()), g_free);
  }
  if (primaryStarting) {
    auto owned = std::make_unique<std::function<void()>>(std::move(primaryStarting));
    g_object_set_data_full(G_OBJECT(application.get()), kPrimaryStartingKey, owned.release(),
                           [](gpointer data) { std::unique_ptr<std::function<void()>>(static_cast<std::function<void()>*>(data)); });
  }
  return application;
}

}  // namespace lumvex
