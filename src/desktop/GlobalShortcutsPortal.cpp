#include "desktop/GlobalShortcutsPortal.hpp"

#include <string_view>
#include <utility>

#include "common/Identity.hpp"
#include "desktop/HotKeyNotation.hpp"
#include "desktop/PortalHandles.hpp"

namespace lumvex {
namespace {

using namespace globalshortcuts;

constexpr const char* kInterface = "org.freedesktop.portal.GlobalShortcuts";
constexpr const char* kRequestInterface = "org.freedesktop.portal.Request";
constexpr const char* kSessionInterface = "org.freedesktop.portal.Session";
constexpr guint32 kResponseSuccess = 0;
constexpr guint32 kResponseEndedOtherwise = 2;
constexpr const char* kSessionToken = "lumvex_session";

using Answered = std::function<void(guint32 response, GVariant* results)>;

class PendingResponse;
using PendingHold = std::shared_ptr<PendingResponse>;

// A reference for a GLib callback's user data; `dropHold` is its destroy notify.
gpointer newHold(const PendingHold& pending) { return std::make_unique<PendingHold>(pending).release(); }
void dropHold(gpointer data) { std::unique_ptr<PendingHold> owned(static_cast<PendingHold*>(data)); }

// One portal request awaiting its Response signal. It is answered exactly once: by the
// signal, by a failed call, or by the deadline.
class PendingResponse {
 public:
  PendingResponse(GDBusConnection* bus, Answered answered) : bus_(retainGObject(bus)), answered_(std::move(answered)) {}

  static std::shared_ptr<PendingResponse> await(GDBusConnection* bus, const std::string& requestPath,
                                                Answered answered) {
    auto pending = std::make_shared<PendingResponse>(bus, std::move(answered));
    pending->subscription_ = g_dbus_connection_signal_subscribe(
        bus, portal::kBusName, kRequestInterface, "Response", requestPath.c_str(), nullptr,
        G_DBUS_SIGNAL_FLAGS_NONE, responded, newHold(pending), dropHold);
    pending->deadline_ = g_timeout_add_seconds_full(G_PRIORITY_DEFAULT, static_cast<guint>(kResponseDeadline.count()),
                                                    deadlinePassed, newHold(pending), dropHold);
    return pending;
  }

  void finish(guint32 response, GVariant* results) {
    if (!answered_) return;
    const Answered answered = std::move(answered_);
    answered_ = nullptr;
    if (deadline_) g_source_remove(std::exchange(deadline_, 0));
    if (subscription_) g_dbus_connection_signal_unsubscribe(bus_.get(), std::exchange(subscription_, 0));
    answered(response, results);
  }

 private:
  static void responded(GDBusConnection*, const char*, const char*, const char*, const char*, GVariant* parameters,
                        gpointer data) {
    const PendingHold pending = *static_cast<PendingHold*>(data);
    if (!g_variant_is_of_type(parameters, G_VARIANT_TYPE("(ua{sv})"))) return;
    guint32 response = kResponseEndedOtherwise;
    GVariant* results = nullptr;
    g_variant_get(parameters, "(u@a{sv})", &response, &results);
    const GVariantPtr owned(results);
    pending->finish(response, results);
  }

  static gboolean deadlinePassed(gpointer data) {
    const PendingHold pending = *static_cast<PendingHold*>(data);
    pending->deadline_ = 0;  // this source ends by returning
    g_debug("global shortcut portal: no answer in time; request given up");
    pending->finish(kResponseEndedOtherwise, nullptr);
    return G_SOURCE_REMOVE;
  }

  GObjectPtr<GDBusConnection> bus_;
  Answered answered_;
  guint subscription_ = 0;
  guint deadline_ = 0;
};

// Calls a portal method whose outcome comes as a Response signal on `requestPath` (the path
// that the handle_token in `parameters` gives the request). The answer is awaited from before
// the call, so a quick portal cannot answer unheard.
void callWithResponse(GDBusConnection* bus, const char* method, GVariant* parameters, const std::string& requestPath,
                      GCancellable* cancellable, Answered answered) {
  auto pending = PendingResponse::await(bus, requestPath, std::move(answered));
  g_dbus_connection_call(
      bus, portal::kBusName, portal::kObjectPath, kInterface, method, parameters, G_VARIANT_TYPE("(o)"),
      G_DBUS_CALL_FLAGS_NONE, kCallTimeoutMs, cancellable,
      [](GObject* source, GAsyncResult* result, gpointer data) {
        const std::unique_ptr<PendingHold> request(static_cast<PendingHold*>(data));
        GError* error = nullptr;
        const GVariantPtr reply(g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, &error));
        const GErrorPtr owned(error);
        // No portal, no GlobalShortcuts in it, or cancelled: no Response will come.
        if (!reply) {
          g_debug("global shortcut portal: %s", error ? error->message : "no reply");
          (*request)->finish(kResponseEndedOtherwise, nullptr);
        }
      },
      newHold(pending));
}

std::string lookupString(GVariant* dictionary, const char* key) {
  const char* value = nullptr;
  if (dictionary && g_variant_lookup(dictionary, key, "&s", &value) && value) return value;
  return {};
}

// The one shortcut, in the form that both CreateSession's "shortcuts" option and BindShortcuts
// take (a floating reference).
GVariant* newShortcutList() {
  GVariantBuilder properties;
  g_variant_builder_init(&properties, G_VARIANT_TYPE_VARDICT);
  g_variant_builder_add(&properties, "{sv}", "description", g_variant_new_string(kDescription));
  g_variant_builder_add(&properties, "{sv}", "preferred_trigger", g_variant_new_string(hotkey::kPreferredTrigger));
  GVariantBuilder shortcuts;
  g_variant_builder_init(&shortcuts, G_VARIANT_TYPE("a(sa{sv})"));
  g_variant_builder_add(&shortcuts, "(sa{sv})", kShortcutId, &properties);
  return g_variant_builder_end(&shortcuts);
}

GVariant* newRequestOptions(const std::string& handleToken) {
  GVariantBuilder options;
  g_variant_builder_init(&options, G_VARIANT_TYPE_VARDICT);
  g_variant_builder_add(&options, "{sv}", "handle_token", g_variant_new_string(handleToken.c_str()));
  return g_variant_builder_end(&options);
}

}  // namespace

// One binding: a portal session with the shortcut in it.
struct GlobalShortcutsPortal::Session {
  GObjectPtr<GDBusConnection> bus;
  std::string handle;       // the session's object path, known before the portal confirms it
  bool created = false;     // the portal confirmed the session
  bool closed = false;      // unbound or given up: closed as soon as it exists
  GObjectPtr<GCancellable> cancellable{g_cancellable_new()};
  std::function<void(bool bound)> settled;  // told the outcome once; cleared on unbind

  void close() const {
    g_dbus_connection_call(bus.get(), portal::kBusName, handle.c_str(), kSessionInterface, "Close", nullptr, nullptr,
                           G_DBUS_CALL_FLAGS_NONE, kCallTimeoutMs, nullptr, nullptr, nullptr);
  }

  // The state of a failed registration: no session kept, no press accepted, nothing to unbind.
  void giveUp() {
    closed = true;
    if (created) close();
    if (auto told = std::exchange(settled, nullptr)) told(false);
  }

  void confirm() {
    if (auto told = std::exchange(settled, nullptr)) told(true);
  }

  // Decides from a portal answer whether the shortcut is bound; false leaves the decision open.
  bool boundBy(GVariant* results) const {
    const auto trigger = portal::listedTrigger(results, kShortcutId);
    if (trigger) {
      g_debug("global shortcut portal: shortcut bound (trigger %s)", trigger->empty() ? "not told" : trigger->c_str());
    }
    return trigger.has_value();
  }
};

GlobalShortcutsPortal::GlobalShortcutsPortal(GDBusConnection* bus, std::function<void(const std::string&)> activated,
                                             std::function<void(bool)> settled)
    : bus_(retainGObject(bus)), activated_(std::move(activated)), settled_(std::move(settled)) {
  if (bus_) registerApplication();
}

// A host application (not in a sandbox) is known to the portal by the cgroup that it runs in,
// which names it only when the desktop launched it (GNOME: app-gnome-<id>-<n>.scope). Started
// any other way, the portal would see no application id: GNOME 48 then discards every bind
// request, and from xdg-desktop-portal 1.21 on CreateSession fails without one. The registry
// (xdg-desktop-portal 1.19.3 and later) takes the id from the application itself, but only
// before the connection's first portal request: the portal settles a connection's id then.
// Portals without it answer with an error at once; the bindings go ahead either way, and never
// before the answer (or the call's deadline).
void GlobalShortcutsPortal::registerApplication() {
  registration_ = RegistrationState::Pending;
  GVariantBuilder options;
  g_variant_builder_init(&options, G_VARIANT_TYPE_VARDICT);
  g_dbus_connection_call(
      bus_.get(), portal::kBusName, portal::kObjectPath, portal::kRegistryInterface, "Register",
      g_variant_new("(sa{sv})", kApplicationId, &options), G_VARIANT_TYPE("()"), G_DBUS_CALL_FLAGS_NONE,
      kCallTimeoutMs, registrationCancellable_.get(),
      [](GObject* source, GAsyncResult* result, gpointer self) {
        GError* error = nullptr;
        const GVariantPtr reply(g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, &error));
        const GErrorPtr owned(error);
        if (error && g_error_matches(error, G_IO_ERROR, G_IO_ERROR_CANCELLED)) return;  // portal object gone
        const auto outcome = portal::registrationOutcome(error);
        g_debug("global shortcut portal: application id %s: %s", kApplicationId,
                portal::describe(outcome, error ? error->message : "").c_str());
        static_cast<GlobalShortcutsPortal*>(self)->registered();
      },
      this);
}

void GlobalShortcutsPortal::registered() {
  registration_ = RegistrationState::Done;
  for (auto& waiting : std::exchange(afterRegistration_, {})) waiting();
}

GlobalShortcutsPortal::~GlobalShortcutsPortal() {
  g_cancellable_cancel(registrationCancellable_.get());
  if (activatedSubscription_) g_dbus_connection_signal_unsubscribe(bus_.get(), activatedSubscription_);
  if (current_) {
    // Answers still on their way must not reach this object.
    current_->settled = nullptr;
    g_cancellable_cancel(current_->cancellable.get());
  }
}

void GlobalShortcutsPortal::listen() {
  if (!bus_ || activatedSubscription_) return;
  // Only the portal's own signals count: the bus delivers them from the name's current owner.
  activatedSubscription_ =
      g_dbus_connection_signal_subscribe(bus_.get(), portal::kBusName, kInterface, "Activated", portal::kObjectPath,
                                         nullptr, G_DBUS_SIGNAL_FLAGS_NONE, activatedSignal, this, nullptr);
}

void GlobalShortcutsPortal::activatedSignal(GDBusConnection*, const char*, const char*, const char*, const char*,
                                            GVariant* parameters, gpointer self) {
  auto* portal = static_cast<GlobalShortcutsPortal*>(self);
  if (!g_variant_is_of_type(parameters, G_VARIANT_TYPE("(osta{sv})"))) return;
  const char* sessionHandle = nullptr;
  const char* shortcutId = nullptr;
  guint64 timestamp = 0;
  GVariant* options = nullptr;
  g_variant_get(parameters, "(&o&st@a{sv})", &sessionHandle, &shortcutId, &timestamp, &options);
  const GVariantPtr ownedOptions(options);
  const std::string activationToken = lookupString(options, "activation_token");
  const auto& session = portal->current_;
  if (!session || session->closed || session->handle != sessionHandle || std::string_view(shortcutId) != kShortcutId) {
    return;
  }
  g_debug("global shortcut portal: pressed (%s activation token)", activationToken.empty() ? "without" : "with");
  portal->activated_(activationToken);
}

bool GlobalShortcutsPortal::bind() {
  const char* uniqueName = bus_ ? g_dbus_connection_get_unique_name(bus_.get()) : nullptr;
  if (!uniqueName) return false;
  ++bindings_;
  const std::string tokenBase = "lumvex" + std::to_string(bindings_);
  // Workaround: the same session token every time.
  // Reason: a session under a new name would find the key taken by our own earlier one and get
  // none.
  // Upstream: Plasma 5.27's portal names the shortcut's kglobalaccel component after the session
  // token and keeps a closed session's component, key and all.
  // When it can go: once no supported Plasma keeps a closed session's key: with a new token for
  // every binding, tests/kde/test_plasma.py's hot key off-and-on case must still pass.
  // The name is free once its last session is closed (or never came to be); while that session
  // is still being made, the binding takes a name of its own.
  const auto holder = stableNameHolder_.lock();
  const bool stableNameFree = !holder || (holder->created && holder->closed);
  const std::string sessionToken = stableNameFree ? std::string(kSessionToken) : tokenBase + "_session";
  const std::string createToken = tokenBase + "_create";
  const std::string bindToken = tokenBase + "_bind";
  const std::string listToken = tokenBase + "_list";

  if (current_) current_->settled = nullptr;  // only the latest binding's outcome counts
  auto session = std::make_shared<Session>();
  session->bus = retainGObject(bus_.get());
  session->handle = portal::sessionPath(uniqueName, sessionToken);
  session->settled = [this, weak = std::weak_ptr<Session>(session)](bool bound) {
    if (const auto settledSession = weak.lock(); !bound && settledSession && current_ == settledSession) {
      current_.reset();
    }
    if (settled_) settled_(bound);
  };
  current_ = session;
  if (stableNameFree) stableNameHolder_ = session;

  const auto notBound = [session](const char* why, guint32 response) {
    if (session->closed) return;  // unbound meanwhile: nothing is expected of it any more
    g_debug("global shortcut portal: shortcut not bound (%s, response %u); the hot key has no effect", why, response);
    session->giveUp();
  };
  const std::string listRequestPath = portal::requestPath(uniqueName, listToken);
  // The portal lists what the session holds; an answer without the shortcut means the backend
  // did not bind it, whatever its response code.
  const auto askForList = [session, listToken, listRequestPath, notBound] {
    callWithResponse(session->bus.get(), "ListShortcuts",
                     g_variant_new("(o@a{sv})", session->handle.c_str(), newRequestOptions(listToken)),
                     listRequestPath, session->cancellable.get(),
                     [session, notBound](guint32 response, GVariant* results) {
                       if (session->closed) return;
                       if (response == kResponseSuccess && session->boundBy(results)) {
                         session->confirm();
                         return;
                       }
                       notBound("not among the session's shortcuts", response);
                     });
  };
  const std::string bindRequestPath = portal::requestPath(uniqueName, bindToken);
  const auto askToBind = [session, bindToken, bindRequestPath, askForList] {
    callWithResponse(session->bus.get(), "BindShortcuts",
                     g_variant_new("(o@a(sa{sv})s@a{sv})", session->handle.c_str(), newShortcutList(), "",
                                   newRequestOptions(bindToken)),
                     bindRequestPath, session->cancellable.get(),
                     [session, askForList](guint32 response, GVariant* results) {
                       if (session->closed) return;
                       if (response == kResponseSuccess && session->boundBy(results)) {
                         session->confirm();
                         return;
                       }
                       // What the session holds decides, not the response code: some backends
                       // answer success without the shortcuts they hold, and GNOME 48 answers 2
                       // (ended otherwise) for a shortcut that the user has just added and that
                       // it holds from then on.
                       g_debug("global shortcut portal: BindShortcuts answered %u; asking what the session holds",
                               response);
                       askForList();
                     });
  };

  const std::string createRequestPath = portal::requestPath(uniqueName, createToken);
  auto createSession = [session, createToken, createRequestPath, sessionToken,
                        notBound, askToBind] {
    if (session->closed) return;  // unbound before it was asked for: nothing to make or close
    GVariantBuilder options;
    g_variant_builder_init(&options, G_VARIANT_TYPE_VARDICT);
    g_variant_builder_add(&options, "{sv}", "handle_token", g_variant_new_string(createToken.c_str()));
    g_variant_builder_add(&options, "{sv}", "session_handle_token", g_variant_new_string(sessionToken.c_str()));
    // Workaround: the shortcut is named in CreateSession's options too.
    // Reason: some backends bind nothing from BindShortcuts alone.
    // Upstream: Plasma 5.27's portal takes a session's shortcuts only from this option; others
    // ignore it. BindShortcuts below names the same shortcut.
    // When it can go: once no supported Plasma needs it: without this option,
    // tests/kde/test_plasma.py's hot key must still be bound.
    g_variant_builder_add(&options, "{sv}", "shortcuts", newShortcutList());
    // Not cancellable: a session that the portal makes after an unbind must still be closed.
    callWithResponse(session->bus.get(), "CreateSession", g_variant_new("(a{sv})", &options), createRequestPath,
                     nullptr,
                     [session, notBound, askToBind](guint32 response, GVariant* results) {
                       if (response != kResponseSuccess) {
                         notBound("no session", response);
                         return;
                       }
                       if (std::string handle = lookupString(results, "session_handle"); !handle.empty()) {
                         session->handle = handle;
                       }
                       session->created = true;
                       if (session->closed) {
                         session->close();
                         return;
                       }
                       askToBind();
                     });
  };
  // The portal learns who asks from the registration, which must come first.
  if (registration_ == RegistrationState::Pending) {
    afterRegistration_.push_back(std::move(createSession));
  } else {
    createSession();
  }
  return true;
}

void GlobalShortcutsPortal::unbind() {
  if (!current_) return;
  const auto session = std::move(current_);
  current_.reset();
  session->closed = true;
  session->settled = nullptr;
  g_cancellable_cancel(session->cancellable.get());
  if (session->created) session->close();
}

}  // namespace lumvex
