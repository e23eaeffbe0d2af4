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
// How long `lumvex --hot-key` waits for the running instance to take its request.
constexpr int kHotKeyRequestTimeoutMs = 5'000;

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

int requestHotKeyAction(const char* applicationId, const std::string& launchToken) {
  // A launcher on X11 (GNOME's settings daemon may run there, under Xwayland) gives a startup id
  // instead, which Mutter also accepts as an activation token; elsewhere under X11 the running
  // instance raises with the server time and ignores it.
  const char* startupId = g_getenv("DESKTOP_STARTUP_ID");
  const std::string activationToken =
      !launchToken.empty() || !startupId || !g_utf8_validate(startupId, -1, nullptr) ? launchToken : startupId;
  GError* error = nullptr;
  const auto bus = adoptGObject(g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error));
  GErrorPtr owned(error);
  if (!bus) {
    g_debug("hot key command: no session bus (%s)", error ? error->message : "unknown");
    return 1;
  }
  // GApplication exports its actions at the path its id spells.
  std::string path = std::string("/") + applicationId;
  for (char& c : path) {
    if (c == '.') c = '/';
  }
  GVariantBuilder parameter;
  g_variant_builder_init(&parameter, G_VARIANT_TYPE("av"));
  g_variant_builder_add(&parameter, "v", g_variant_new_string(activationToken.c_str()));
  // No platform data: the token goes to the action itself, which uses it only while the hot key is
  // on (GTK would otherwise keep it on the display for the window's next presentation).
  GVariantBuilder platformData;
  g_variant_builder_init(&platformData, G_VARIANT_TYPE_VARDICT);
  error = nullptr;
  const GVariantPtr reply(g_dbus_connection_call_sync(
      bus.get(), applicationId, path.c_str(), "org.gtk.Actions", "Activate",
      g_variant_new("(sava{sv})", kHotKeyAction, &parameter, &platformData), nullptr,
      G_DBUS_CALL_FLAGS_NO_AUTO_START, kHotKeyRequestTimeoutMs, nullptr, &error));
  owned.reset(error);
  if (reply) {
    g_debug("hot key command: handed to the running instance (%s activation token)",
            activationToken.empty() ? "without" : "with");
    return 0;
  }
  const GCharPtr remote(error ? g_dbus_error_get_remote_error(error) : nullptr);
  if (remote && (g_str_equal(remote.get(), "org.freedesktop.DBus.Error.ServiceUnknown") ||
                 g_str_equal(remote.get(), "org.freedesktop.DBus.Error.NameHasNoOwner"))) {
    g_debug("hot key command: Lumvex is not running; nothing done");
    return 0;
  }
  g_debug("hot key command: not handed over (%s)", error ? error->message : "no reply");
  return 1;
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
