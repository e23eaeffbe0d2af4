#pragma once

#include <gio/gio.h>

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "common/GPtr.hpp"

namespace lumvex {

namespace globalshortcuts {
inline constexpr const char* kShortcutId = "focus-search";
inline constexpr const char* kDescription = "Zobraziť Lumvex a hľadať";
// How long a request waits for the portal's answer (the user may first have to confirm the
// shortcut in a dialog) before it is given up.
inline constexpr std::chrono::seconds kResponseDeadline{120};
inline constexpr int kCallTimeoutMs = 10'000;
}  // namespace globalshortcuts

// The global shortcut through the desktop portal's GlobalShortcuts interface (Wayland sessions
// of KDE Plasma, GNOME 48 and later). It first tells the portal the application's id (see
// registerApplication). Each binding is a portal session of its own with the one
// shortcut in it; unbinding closes that session. Main thread only. Nothing here blocks: every
// call is asynchronous, and every awaited answer has a deadline.
class GlobalShortcutsPortal {
 public:
  // `activated` runs on the main thread each time the portal reports the shortcut pressed in the
  // current session, with the activation token the portal passed along (empty when none).
  // `settled` runs once the portal's answers have decided the last `bind`: true when the portal
  // lists the shortcut as bound; false when it bound nothing (no session, refused, no answer in
  // time, or the shortcut missing from what the portal lists), and the session is then closed
  // already, with nothing left to unbind. An unbind before the decision silences it.
  GlobalShortcutsPortal(GDBusConnection* bus, std::function<void(const std::string& activationToken)> activated,
                        std::function<void(bool bound)> settled = {});
  ~GlobalShortcutsPortal();
  GlobalShortcutsPortal(const GlobalShortcutsPortal&) = delete;
  GlobalShortcutsPortal& operator=(const GlobalShortcutsPortal&) = delete;

  // Starts listening for the portal's presses. Once per process.
  void listen();
  // Asks for a new session with the shortcut bound. False when there is no bus to ask on; the
  // portal may still refuse later (no portal, no GlobalShortcuts, the user declines, a backend
  // that binds nothing), which leaves the shortcut without effect and is reported to `settled`.
  bool bind();
  // Closes the session of the last `bind`, also one the portal has not confirmed yet.
  void unbind();

 private:
  struct Session;
  enum class RegistrationState { Pending, Done };
  void registerApplication();
  void registered();
  static void activatedSignal(GDBusConnection*, const char* sender, const char* path, const char* interface,
                              const char* signal, GVariant* parameters, gpointer self);

  GObjectPtr<GDBusConnection> bus_;
  std::function<void(const std::string&)> activated_;
  std::function<void(bool)> settled_;
  std::shared_ptr<Session> current_;
  std::weak_ptr<Session> stableNameHolder_;  // the last session under the one session name
  guint activatedSubscription_ = 0;
  unsigned bindings_ = 0;
  RegistrationState registration_ = RegistrationState::Done;
  std::vector<std::function<void()>> afterRegistration_;  // bindings asked for meanwhile
  GObjectPtr<GCancellable> registrationCancellable_{g_cancellable_new()};
};

}  // namespace lumvex
