#include "desktop/KWinRaiser.hpp"

#include <fcntl.h>
#include <glib/gstdio.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <utility>

#include "common/Identity.hpp"
#include "common/UniqueFd.hpp"
#include "desktop/Display.hpp"
#include "desktop/KWinRaise.hpp"

namespace lumvex {
namespace {

constexpr const char* kKWinName = "org.kde.KWin";
constexpr const char* kScriptingPath = "/Scripting";
constexpr const char* kScriptingInterface = "org.kde.kwin.Scripting";
constexpr const char* kScriptInterface = "org.kde.kwin.Script";
constexpr int kCallTimeoutMs = 2'000;
// How long the window may take to become active after presenting itself before KWin counts as
// having refused our own token, and after the script has run.
constexpr guint kActivationWaitMs = 500;
constexpr guint kScriptWaitMs = 2'000;

struct ScriptFile {
  std::string folder, file;
};

// Writes `text` to a new file that this user alone can read, in a new folder of its own.
std::optional<ScriptFile> writePrivately(const std::string& text) {
  GError* error = nullptr;
  const GCharPtr folder(g_dir_make_tmp("lumvex-kwin-XXXXXX", &error));  // mode 0700
  const GErrorPtr owned(error);
  if (!folder) {
    g_debug("hot key: no folder for KWin's script: %s", error ? error->message : "");
    return std::nullopt;
  }
  const std::string file = std::string(folder.get()) + "/raise.js";
  const UniqueFd fd(::open(file.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600));
  bool written = fd.valid();
  for (std::size_t done = 0; written && done < text.size();) {
    const ssize_t n = ::write(fd.get(), text.data() + done, text.size() - done);
    written = n > 0;
    if (written) done += static_cast<std::size_t>(n);
  }
  if (!written) {
    g_debug("hot key: KWin's script could not be written");
    if (fd.valid()) g_unlink(file.c_str());
    g_rmdir(folder.get());
    return std::nullopt;
  }
  return ScriptFile{folder.get(), file};
}

}  // namespace

// One raise, from the press to the script's file removed. It holds itself through the callbacks
// of the step under way (`self`); each step ends by handing on or by finishing.
struct KWinRaiser::Attempt : std::enable_shared_from_this<Attempt> {
  GObjectPtr<GDBusConnection> bus;
  GObjectPtr<GtkWindow> window;
  std::shared_ptr<bool> busy;
  int kwinMajor = 0;
  bool pressHadToken = false;
  gulong activeHandler = 0;
  guint timer = 0;
  std::function<void()> onActiveOrTimeout;  // the step waiting for the window
  std::string folder, file, plugin;

  ~Attempt() {
    removeFiles();  // whichever step it ended at
    *busy = false;
  }

  bool active() const { return gtk_window_is_active(window.get()) != FALSE; }

  using Hold = std::shared_ptr<Attempt>;
  // A reference for a GLib callback's user data, released by `dropHold` (its destroy notify).
  gpointer newHold() { return std::make_unique<Hold>(shared_from_this()).release(); }
  static void dropHold(gpointer data, GClosure* = nullptr) { std::unique_ptr<Hold> owned(static_cast<Hold*>(data)); }
  static Attempt& held(gpointer data) { return **static_cast<Hold*>(data); }

  // Runs `next` once the window is active or `ms` have passed, whichever comes first.
  void waitForActive(guint ms, std::function<void()> next) {
    onActiveOrTimeout = std::move(next);
    activeHandler = g_signal_connect_data(
        window.get(), "notify::is-active", G_CALLBACK(+[](GObject*, GParamSpec*, gpointer data) {
          if (held(data).active()) held(data).endWait();
        }),
        newHold(), dropHold, GConnectFlags{});
    timer = g_timeout_add_full(
        G_PRIORITY_DEFAULT, ms,
        [](gpointer data) -> gboolean {
          held(data).timer = 0;  // this source ends by returning
          held(data).endWait();
          return G_SOURCE_REMOVE;
        },
        newHold(), [](gpointer data) { dropHold(data); });
  }

  void endWait() {
    if (!onActiveOrTimeout) return;
    const auto self = shared_from_this();  // the holds go with the handler and the timer
    if (activeHandler) g_signal_handler_disconnect(window.get(), std::exchange(activeHandler, 0));
    if (timer) g_source_remove(std::exchange(timer, 0));
    std::exchange(onActiveOrTimeout, nullptr)();
  }

  void decide() {
    const bool wayland = isWaylandDisplay(gtk_widget_get_display(GTK_WIDGET(window.get())));
    if (!kwinraise::useKWinScript(wayland, kwinMajor, pressHadToken, active())) return;
    g_debug("hot key: the window stayed behind (no activation token); asking KWin's scripting to raise it");
    auto written = writePrivately(kwinraise::activationScript(getpid(), kApplicationId));
    if (!written) return;
    folder = std::move(written->folder);
    file = std::move(written->file);
    // A name of its own each time: KWin loads no second script under a name still loaded (one
    // whose unloading failed).
    static unsigned attempts = 0;
    plugin = "lumvex-raise-" + std::to_string(getpid()) + "-" + std::to_string(++attempts);
    call(kScriptingPath, kScriptingInterface, "loadScript", g_variant_new("(ss)", file.c_str(), plugin.c_str()),
         G_VARIANT_TYPE("(i)"), [](Attempt& self, GVariant* reply) {
           gint32 id = -1;
           if (reply) g_variant_get(reply, "(i)", &id);
           if (id < 0) {
             g_debug("hot key: KWin did not load the script");
             self.removeFiles();
             return;
           }
           const std::string path = std::string(kScriptingPath) + "/Script" + std::to_string(id);
           self.call(path.c_str(), kScriptInterface, "run", nullptr, nullptr, [](Attempt& again, GVariant*) {
             // KWin reads and runs the script after answering: it stays loaded until the window is
             // active or the deadline has passed.
             again.waitForActive(kScriptWaitMs, [&again] {
               g_debug("hot key: %s after KWin's script", again.active() ? "raised" : "still behind");
               again.unload();
             });
           });
         });
  }

  void unload() {
    call(kScriptingPath, kScriptingInterface, "unloadScript", g_variant_new("(s)", plugin.c_str()),
         G_VARIANT_TYPE("(b)"), [](Attempt& self, GVariant*) { self.removeFiles(); });
  }

  void removeFiles() {
    if (!file.empty()) g_unlink(file.c_str());
    if (!folder.empty()) g_rmdir(folder.c_str());
    file.clear();
    folder.clear();
  }

  // An asynchronous call to KWin with a deadline; `then` gets the reply, null on any failure.
  void call(const char* path, const char* interface, const char* method, GVariant* parameters,
            const GVariantType* replyType, void (*then)(Attempt&, GVariant*)) {
    struct Pending {
      std::shared_ptr<Attempt> self;
      void (*then)(Attempt&, GVariant*);
      std::string method;
    };
    g_dbus_connection_call(
        bus.get(), kKWinName, path, interface, method, parameters, replyType, G_DBUS_CALL_FLAGS_NO_AUTO_START,
        kCallTimeoutMs, nullptr,
        [](GObject* source, GAsyncResult* result, gpointer data) {
          const std::unique_ptr<Pending> pending(static_cast<Pending*>(data));
          GError* error = nullptr;
          const GVariantPtr reply(g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, &error));
          const GErrorPtr owned(error);
          if (error) g_debug("hot key: KWin's %s: %s", pending->method.c_str(), error->message);
          pending->then(*pending->self, reply.get());
        },
        std::make_unique<Pending>(Pending{shared_from_this(), then, method}).release());
  }
};

KWinRaiser::KWinRaiser(GDBusConnection* bus)
    : bus_(retainGObject(bus)) {
  const char* desktop = g_getenv("XDG_CURRENT_DESKTOP");
  const char* version = g_getenv("KDE_SESSION_VERSION");
  kwinMajor_ = kwinraise::kwinMajorVersion(desktop ? desktop : "", version ? version : "");
}

KWinRaiser::~KWinRaiser() = default;

void KWinRaiser::afterPresenting(GtkWindow* window, bool pressHadToken) {
  const bool wayland = window && isWaylandDisplay(gtk_widget_get_display(GTK_WIDGET(window)));
  // What the window's state cannot change is decided now; the rest once it has had its chance.
  if (!bus_ || *busy_ || !kwinraise::useKWinScript(wayland, kwinMajor_, pressHadToken, false)) return;
  if (gtk_window_is_active(window)) return;
  *busy_ = true;
  auto attempt = std::make_shared<Attempt>();
  attempt->bus = retainGObject(bus_.get());
  attempt->window = retainGObject(window);
  attempt->busy = busy_;
  attempt->kwinMajor = kwinMajor_;
  attempt->pressHadToken = pressHadToken;
  attempt->waitForActive(kActivationWaitMs, [weak = std::weak_ptr<Attempt>(attempt)] {
    if (const auto self = weak.lock()) self->decide();
  });
}

}  // namespace lumvex
