#pragma once
// Shared by the tests of the desktop-service glue: a private session bus, child processes that
// die with the test, and a main loop run until a condition holds.

#include <gio/gio.h>
#include <gtest/gtest.h>
#include <sys/prctl.h>

#include <chrono>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "common/GPtr.hpp"

namespace lumvex::testing {

using namespace std::chrono_literals;

struct GVariantUnref {
  void operator()(GVariant* variant) const noexcept {
    if (variant) g_variant_unref(variant);
  }
};
using GVariantPtr = std::unique_ptr<GVariant, GVariantUnref>;

// Runs the default main context, as the GTK main loop does in the shell, until `done` holds
// or the deadline passes.
inline bool runMainUntil(const std::function<bool()>& done, std::chrono::milliseconds deadline) {
  const auto end = std::chrono::steady_clock::now() + deadline;
  while (!done()) {
    if (std::chrono::steady_clock::now() > end) return false;
    while (g_main_context_iteration(nullptr, FALSE)) {
    }
    std::this_thread::sleep_for(5ms);
  }
  return true;
}

inline void dieWithParent(gpointer) { prctl(PR_SET_PDEATHSIG, SIGKILL); }

inline GObjectPtr<GSubprocess> spawn(const std::vector<std::string>& argv, GSubprocessFlags flags) {
  std::vector<const char*> args;
  for (const auto& arg : argv) args.push_back(arg.c_str());
  args.push_back(nullptr);
  const auto launcher = adoptGObject(g_subprocess_launcher_new(flags));
  // No test leaves a daemon behind, even when it crashes.
  g_subprocess_launcher_set_child_setup(launcher.get(), dieWithParent, nullptr, nullptr);
  GError* error = nullptr;
  auto process = adoptGObject(g_subprocess_launcher_spawnv(launcher.get(), args.data(), &error));
  const GErrorPtr owned(error);
  EXPECT_TRUE(process) << (error ? error->message : "");
  return process;
}

// A private session bus for this test process, with no activatable services, so a missing
// service (notifications, the desktop portal) is reported at once instead of being started. GLib's shared session
// connection (the one libnotify uses) is bound to it for the life of the process, so the bus
// is never stopped: it exits with the process.
class PrivateSessionBus {
 public:
  static PrivateSessionBus& instance() {
    static PrivateSessionBus bus;
    return bus;
  }

  ~PrivateSessionBus() {
    std::error_code ignored;
    std::filesystem::remove_all(dir_, ignored);
  }

  GDBusConnection* control() const { return control_.get(); }

  bool nameOwned(const char* name) const {
    const GVariantPtr reply(g_dbus_connection_call_sync(control(), "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                                        "org.freedesktop.DBus", "NameHasOwner",
                                                        g_variant_new("(s)", name), G_VARIANT_TYPE("(b)"),
                                                        G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, nullptr));
    gboolean owned = FALSE;
    if (reply) g_variant_get(reply.get(), "(b)", &owned);
    return owned;
  }

 private:
  PrivateSessionBus() {
    char dirTemplate[] = "/tmp/lumvex-ui-test-bus-XXXXXX";
    dir_ = g_mkdtemp(dirTemplate);
    const std::filesystem::path& dir = dir_;
    std::filesystem::create_directory(dir / "services");
    std::ofstream(dir / "bus.conf") << "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\"\n"
                                       " \"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
                                       "<busconfig><type>session</type><listen>unix:dir="
                                    << dir.string() << "</listen><servicedir>" << (dir / "services").string()
                                    << "</servicedir><policy context=\"default\"><allow send_destination=\"*\" eavesdrop=\"true\"/><allow eavesdrop=\"true\"/>"
                                       "<allow own=\"*\"/></policy></busconfig>\n";
    daemon_ = spawn({LUMVEX_TEST_DBUS_DAEMON, "--nofork", "--print-address=1",
                     "--config-file=" + (dir / "bus.conf").string()},
                    static_cast<GSubprocessFlags>(G_SUBPROCESS_FLAGS_STDOUT_PIPE | G_SUBPROCESS_FLAGS_STDERR_SILENCE));
    const auto lines = adoptGObject(g_data_input_stream_new(g_subprocess_get_stdout_pipe(daemon_.get())));
    const GCharPtr address(g_data_input_stream_read_line_utf8(lines.get(), nullptr, nullptr, nullptr));
    if (!address) throw std::runtime_error("dbus-daemon printed no address");
    g_setenv("DBUS_SESSION_BUS_ADDRESS", address.get(), TRUE);
    control_ = adoptGObject(g_dbus_connection_new_for_address_sync(
        address.get(),
        static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                          G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, nullptr));
    if (!control_) throw std::runtime_error("cannot connect to the private bus");
  }

  std::filesystem::path dir_;
  GObjectPtr<GSubprocess> daemon_;
  GObjectPtr<GDBusConnection> control_;
};

}  // namespace lumvex::testing
