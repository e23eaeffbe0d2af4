#include "desktop/HotKey.hpp"

#include <gdk/gdk.h>
#include <keybinder.h>

#include "common/MainThread.hpp"
#include "desktop/DesktopShortcut.hpp"
#include "desktop/Display.hpp"
#include "desktop/GlobalShortcutsPortal.hpp"
#include "desktop/HotKeyNotation.hpp"
#include "desktop/HotKeyService.hpp"
#include "desktop/PortalHandles.hpp"

namespace lumvex {
namespace {

using hotkey::kAccelerator;
using hotkeyservice::DisplayKind;
using hotkeyservice::Service;

// How long the portal may take to say whether it has GlobalShortcuts (it may first be started by
// the bus). Without an answer in time, GNOME's own shortcuts take the hot key.
constexpr int kProbeTimeoutMs = 10'000;

// keybinder grabs keys on the X server; a Wayland client cannot grab keys. With no display at all,
// the shortcut stays unregistered, as a failed registration would leave it.
DisplayKind displayKind() {
  GdkDisplay* display = gdk_display_get_default();
  if (isX11Display(display)) return DisplayKind::X11;
  if (isWaylandDisplay(display)) return DisplayKind::Wayland;
  return DisplayKind::None;
}

bool gnomeSession() {
  const char* desktop = g_getenv("XDG_CURRENT_DESKTOP");
  return desktop && hotkeyservice::isGnome(desktop);
}

// Workaround: keybinder's own warning for a key it could not grab is kept out of standard error.
// Reason: Lumvex prints nothing by default; the failed grab is one of its debug lines (below).
// Upstream: keybinder_bind prints "Binding '<key>' failed!" with g_warning, in no log domain, while
// it returns FALSE for the failure as well.
// When it can go: once keybinder says it only through its return value: with another X client
// holding Ctrl+Alt+Space, tests/e2e/test_home.py's check of standard error must pass without it.
bool bindQuietly(const char* accelerator, KeybinderHandler handler, gpointer data) {
  const guint quiet = g_log_set_handler(
      nullptr, G_LOG_LEVEL_WARNING,
      [](const gchar* domain, GLogLevelFlags level, const gchar* message, gpointer) {
        if (!g_str_has_prefix(message, "Binding '")) g_log_default_handler(domain, level, message, nullptr);
      },
      nullptr);
  const bool bound = keybinder_bind(accelerator, handler, data) != FALSE;
  g_log_remove_handler(nullptr, quiet);
  return bound;
}

HotKeyRegistrar noRegistrar() {
  return HotKeyRegistrar{.installHandler = [] {}, .registerKey = [] { return false; }, .unregisterKey = [] {}};
}

}  // namespace

struct GlobalHotKey::Binding {
  // Shared with the work queued by presses, which skips it once the hot key is gone.
  std::shared_ptr<std::function<void(const std::string&)>> pressed;

  // Called by keybinder from the X event filter. It only queues the work, as a hot key
  // handler must; `pressed` then runs from the main loop. X11 raises with the server time, so
  // there is no token.
  static void keyPressed(const char* /*keystring*/, void* data) {
    std::weak_ptr<std::function<void(const std::string&)>> pressed = static_cast<Binding*>(data)->pressed;
    runOnMain([pressed] {
      if (const auto handler = pressed.lock()) (*handler)({});
    });
  }
};

GlobalHotKey::GlobalHotKey(std::function<void(const std::string&)> pressed, GDBusConnection* bus, std::string command)
    : binding_(std::make_unique<Binding>(
          Binding{std::make_shared<std::function<void(const std::string&)>>(std::move(pressed))})),
      desktopShortcut_(DesktopShortcut::findInstalled()),
      command_(std::move(command)),
      state_(noRegistrar()) {
  // An entry that an earlier run left in GNOME's settings (it ended without removing it) points at
  // a hot key that this run's page has not switched on.
  if (desktopShortcut_) desktopShortcut_->remove();

  const DisplayKind display = displayKind();
  const bool gnome = gnomeSession();
  if (hotkeyservice::needsPortalProbe(display, gnome) && bus) {
    probePortal(bus);
    return;
  }
  switch (hotkeyservice::choose(display, gnome, /*portalHasGlobalShortcuts=*/false, desktopShortcut_ != nullptr)) {
    case Service::X11Grab:
      useX11Grab();
      break;
    case Service::Portal:
      usePortal(bus);
      break;
    case Service::DesktopShortcut:
      useDesktopShortcut(std::move(desktopShortcut_));
      break;
    case Service::Unavailable:
      g_debug("hot key: no service to bind %s here; it will have no effect", kAccelerator);
      break;
  }
}

void GlobalHotKey::useX11Grab() {
  state_ = HotKeyState(HotKeyRegistrar{
      .installHandler = [] { keybinder_init(); },
      .registerKey =
          [binding = binding_.get()] {
            const bool bound = bindQuietly(kAccelerator, &Binding::keyPressed, binding);
            g_debug("hot key %s: %s", kAccelerator,
                    bound ? "grabbed on the X server" : "not grabbed (another program holds it?)");
            return bound;
          },
      .unregisterKey = [] { keybinder_unbind(kAccelerator, &Binding::keyPressed); },
  });
}

void GlobalHotKey::usePortal(GDBusConnection* bus) {
  // The portal's signal already arrives on the main loop, and `pressed` lives as long as the
  // portal, which is destroyed first.
  portal_ = std::make_unique<GlobalShortcutsPortal>(
      bus, [pressed = binding_->pressed](const std::string& activationToken) { (*pressed)(activationToken); },
      [this](bool bound) {
        if (bound) return;
        state_.registrationFailed();
        g_debug("hot key: the desktop bound nothing; a shortcut of the desktop's own that runs "
                "`lumvex --hot-key` brings Lumvex forward instead");
      });
  GlobalShortcutsPortal* portal = portal_.get();
  state_ = HotKeyState(HotKeyRegistrar{
      .installHandler = [portal] { portal->listen(); },
      .registerKey = [portal] { return portal->bind(); },
      .unregisterKey = [portal] { portal->unbind(); },
  });
}

void GlobalHotKey::useDesktopShortcut(std::unique_ptr<DesktopShortcut> shortcut) {
  desktopShortcut_ = std::move(shortcut);
  DesktopShortcut* entry = desktopShortcut_.get();
  state_ = HotKeyState(HotKeyRegistrar{
      .installHandler = [] {},
      .registerKey =
          [entry, command = command_] {
            const bool added = entry->add(command);
            g_debug("hot key %s: %s", desktopshortcut::kBinding,
                    added ? "a custom shortcut in GNOME's keyboard settings" : "not written to GNOME's settings");
            return added;
          },
      .unregisterKey = [entry] { entry->remove(); },
  });
}

void GlobalHotKey::probePortal(GDBusConnection* bus) {
  probe_ = adoptGObject(g_cancellable_new());
  g_dbus_connection_call(
      bus, portal::kBusName, portal::kObjectPath, "org.freedesktop.DBus.Properties", "Get",
      g_variant_new("(ss)", "org.freedesktop.portal.GlobalShortcuts", "version"), G_VARIANT_TYPE("(v)"),
      G_DBUS_CALL_FLAGS_NONE, kProbeTimeoutMs, probe_.get(),
      [](GObject* source, GAsyncResult* result, gpointer data) {
        // Cancelled (the hot key is gone) is told here too, before anything of it is touched.
        const GObjectPtr<GCancellable> cancellable(static_cast<GCancellable*>(data));
        GError* error = nullptr;
        const GVariantPtr reply(g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, &error));
        const GErrorPtr owned(error);
        if (g_cancellable_is_cancelled(cancellable.get())) return;
        auto* self = static_cast<GlobalHotKey*>(g_object_get_data(G_OBJECT(cancellable.get()), "lumvex-hot-key"));
        if (!self) return;
        self->probe_.reset();
        const bool hasGlobalShortcuts = reply != nullptr;
        g_debug("hot key: the desktop portal %s global shortcuts%s%s", hasGlobalShortcuts ? "offers" : "offers no",
                error ? ": " : "", error ? error->message : "");
        GDBusConnection* connection = G_DBUS_CONNECTION(source);
        switch (hotkeyservice::choose(DisplayKind::Wayland, /*gnome=*/true, hasGlobalShortcuts,
                                      self->desktopShortcut_ != nullptr)) {
          case Service::Portal:
            self->usePortal(connection);
            break;
          case Service::DesktopShortcut:
            self->useDesktopShortcut(std::move(self->desktopShortcut_));
            break;
          case Service::X11Grab:
          case Service::Unavailable:
            g_debug("hot key: GNOME's keyboard settings are not installed; it will have no effect");
            break;
        }
        if (self->on_) self->state_.setHotKey(true);
      },
      g_object_ref(probe_.get()));
  g_object_set_data(G_OBJECT(probe_.get()), "lumvex-hot-key", this);
}

GlobalHotKey::~GlobalHotKey() {
  if (probe_) g_cancellable_cancel(probe_.get());
  // keybinder holds a pointer to the binding; a key still grabbed would call into freed memory.
  // A portal session ends with the process (the portal closes it when the shell leaves the bus).
  // The entry in GNOME's settings would outlive the process: it goes, and reaches the settings'
  // store before the process ends.
  if (state_.registered() && !portal_) state_.setHotKey(false);
  if (desktopShortcut_) desktopShortcut_->flush();
}

void GlobalHotKey::setHotKey(bool on) {
  on_ = on;
  state_.setHotKey(on);
}

void GlobalHotKey::commandReceived(const std::string& activationToken) {
  if (!on_) {
    g_debug("hot key command: the hot key is off; nothing done");
    return;
  }
  (*binding_->pressed)(activationToken);
}

}  // namespace lumvex
