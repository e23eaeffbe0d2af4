#include "desktop/Notifications.hpp"

#include <gio/gio.h>
#include <gtest/gtest.h>
#include <sys/prctl.h>

#include <csignal>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <stdexcept>
#include <system_error>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "common/GPtr.hpp"
#include "common/MainThread.hpp"

namespace lumvex {
namespace {

using namespace std::chrono_literals;

constexpr const char* kServiceName = "org.freedesktop.Notifications";
constexpr const char* kServicePath = "/org/freedesktop/Notifications";

struct GVariantUnref {
  void operator()(GVariant* variant) const noexcept {
    if (variant) g_variant_unref(variant);
  }
};
using GVariantPtr = std::unique_ptr<GVariant, GVariantUnref>;

// Runs the default main context, as the GTK main loop does in the shell, until `done` holds
// or the deadline passes.
bool runMainUntil(const std::function<bool()>& done, std::chrono::milliseconds deadline) {
  const auto end = std::chrono::steady_clock::now() + deadline;
  while (!done()) {
    if (std::chrono::steady_clock::now() > end) return false;
    while (g_main_context_iteration(nullptr, FALSE)) {
    }
    std::this_thread::sleep_for(5ms);
  }
  return true;
}

void dieWithParent(gpointer) { prctl(PR_SET_PDEATHSIG, SIGKILL); }

GObjectPtr<GSubprocess> spawn(const std::vector<std::string>& argv, GSubprocessFlags flags) {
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
// notification service is reported at once instead of being started. GLib's shared session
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

  bool nameOwned() const {
    const GVariantPtr reply(g_dbus_connection_call_sync(control(), "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                                        "org.freedesktop.DBus", "NameHasOwner",
                                                        g_variant_new("(s)", kServiceName), G_VARIANT_TYPE("(b)"),
                                                        G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, nullptr));
    gboolean owned = FALSE;
    if (reply) g_variant_get(reply.get(), "(b)", &owned);
    return owned;
  }

 private:
  PrivateSessionBus() {
    char dirTemplate[] = "/tmp/lumvex-notifier-test-XXXXXX";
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

// A notification service on the private bus: python3-dbusmock's notification daemon, or the
// misbehaving one beside this file. Stopped, and its name released, when the test ends.
class NotificationService {
 public:
  static NotificationService mock() {
    return NotificationService(
        {LUMVEX_TEST_PYTHON, "-m", "dbusmock", "--template", "notification_daemon"}, G_SUBPROCESS_FLAGS_STDOUT_SILENCE);
  }
  // "silent" never answers; "refuse" refuses every notification.
  static NotificationService misbehaving(const std::string& mode) {
    return NotificationService({LUMVEX_TEST_PYTHON, LUMVEX_TEST_SOURCE_DIR "/notification_service.py", mode},
                               G_SUBPROCESS_FLAGS_STDOUT_PIPE);
  }

  NotificationService(NotificationService&&) = default;
  ~NotificationService() { stop(); }

  void stop() {
    if (!process_) return;
    g_subprocess_force_exit(process_.get());
    g_subprocess_wait(process_.get(), nullptr, nullptr);
    process_.reset();
    EXPECT_TRUE(runMainUntil([] { return !PrivateSessionBus::instance().nameOwned(); }, 10s));
  }

  // Method calls the misbehaving service has received so far.
  const std::vector<std::string>& calls() const { return *calls_; }

  // Notify calls recorded by the mock: (app name, replaces id, summary, body, actions, hints).
  struct NotifyCall {
    std::string appName;
    guint32 replacesId;
    std::string summary;
    std::string body;
    std::vector<std::string> actions;
    std::map<std::string, GVariantPtr> hints;
  };
  std::vector<NotifyCall> notifyCalls() const {
    GError* error = nullptr;
    const GVariantPtr reply(g_dbus_connection_call_sync(
        PrivateSessionBus::instance().control(), kServiceName, kServicePath, "org.freedesktop.DBus.Mock", "GetCalls",
        nullptr, G_VARIANT_TYPE("(a(tsav))"), G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, &error));
    const GErrorPtr owned(error);
    EXPECT_TRUE(reply) << (error ? error->message : "");
    std::vector<NotifyCall> found;
    if (!reply) return found;
    GVariantIter* callsIter = nullptr;
    g_variant_get(reply.get(), "(a(tsav))", &callsIter);
    guint64 time = 0;
    const char* method = nullptr;
    GVariantIter* args = nullptr;
    while (g_variant_iter_loop(callsIter, "(t&sav)", &time, &method, &args)) {
      if (std::string(method) != "Notify") continue;
      std::vector<GVariantPtr> values;
      while (GVariant* value = g_variant_iter_next_value(args)) {
        values.emplace_back(g_variant_get_variant(value));
        g_variant_unref(value);
      }
      if (values.size() != 8) continue;
      NotifyCall call{g_variant_get_string(values[0].get(), nullptr), g_variant_get_uint32(values[1].get()),
                      g_variant_get_string(values[3].get(), nullptr), g_variant_get_string(values[4].get(), nullptr),
                      {}, {}};
      GVariantIter actions;
      g_variant_iter_init(&actions, values[5].get());
      const char* action = nullptr;
      while (g_variant_iter_loop(&actions, "&s", &action)) call.actions.emplace_back(action);
      GVariantIter hints;
      g_variant_iter_init(&hints, values[6].get());
      const char* key = nullptr;
      GVariant* hint = nullptr;
      while (g_variant_iter_next(&hints, "{&sv}", &key, &hint)) call.hints[key] = GVariantPtr(hint);
      found.push_back(std::move(call));
    }
    g_variant_iter_free(callsIter);
    return found;
  }

  // The user clicks notification `id`.
  void click(guint32 id) const {
    GVariantBuilder args;
    g_variant_builder_init(&args, G_VARIANT_TYPE("av"));
    g_variant_builder_add(&args, "v", g_variant_new_uint32(id));
    g_variant_builder_add(&args, "v", g_variant_new_string("default"));
    GError* error = nullptr;
    const GVariantPtr reply(g_dbus_connection_call_sync(
        PrivateSessionBus::instance().control(), kServiceName, kServicePath, "org.freedesktop.DBus.Mock", "EmitSignal",
        g_variant_new("(sssav)", kServiceName, "ActionInvoked", "us", &args), nullptr, G_DBUS_CALL_FLAGS_NONE, 5000,
        nullptr, &error));
    const GErrorPtr owned(error);
    EXPECT_TRUE(reply) << (error ? error->message : "");
  }

 private:
  NotificationService(const std::vector<std::string>& argv, GSubprocessFlags flags)
      : process_(spawn(argv, flags)), calls_(std::make_shared<std::vector<std::string>>()) {
    if (flags & G_SUBPROCESS_FLAGS_STDOUT_PIPE) {
      lines_ = adoptGObject(g_data_input_stream_new(g_subprocess_get_stdout_pipe(process_.get())));
      readNextLine(lines_.get(), calls_);
    }
    EXPECT_TRUE(runMainUntil([] { return PrivateSessionBus::instance().nameOwned(); }, 20s));
  }

  static void readNextLine(GDataInputStream* lines, std::shared_ptr<std::vector<std::string>> calls) {
    auto* pending = std::make_unique<std::shared_ptr<std::vector<std::string>>>(std::move(calls)).release();
    g_data_input_stream_read_line_async(
        lines, G_PRIORITY_DEFAULT, nullptr,
        [](GObject* source, GAsyncResult* result, gpointer data) {
          std::unique_ptr<std::shared_ptr<std::vector<std::string>>> received(
              static_cast<std::shared_ptr<std::vector<std::string>>*>(data));
          auto* stream = G_DATA_INPUT_STREAM(source);
          const GCharPtr line(g_data_input_stream_read_line_finish_utf8(stream, result, nullptr, nullptr));
          if (!line) return;
          if (std::string(line.get()) != "owned") (*received)->emplace_back(line.get());
          readNextLine(stream, std::move(*received));
        },
        pending);
  }

  GObjectPtr<GSubprocess> process_;
  GObjectPtr<GDataInputStream> lines_;
  std::shared_ptr<std::vector<std::string>> calls_;
};

// What the notifier handed to the main thread, and on which thread it arrived.
struct Outcome {
  int shown = 0;
  bool shownOffMainThread = false;
  std::vector<std::pair<std::string, std::string>> fallbacks;
  bool fallbackOffMainThread = false;
};

class NotifierTest : public ::testing::Test {
 protected:
  void SetUp() override {
    PrivateSessionBus::instance();
    ASSERT_FALSE(PrivateSessionBus::instance().nameOwned());
  }

  std::unique_ptr<Notifier> makeNotifier(const std::shared_ptr<Outcome>& outcome) {
    const auto mainThread = std::this_thread::get_id();
    return std::make_unique<Notifier>(
        [outcome, mainThread] {
          ++outcome->shown;
          outcome->shownOffMainThread |= std::this_thread::get_id() != mainThread;
        },
        [outcome, mainThread](const std::string& title, const std::string& text) {
          outcome->fallbacks.emplace_back(title, text);
          outcome->fallbackOffMainThread |= std::this_thread::get_id() != mainThread;
        });
  }

  std::shared_ptr<Outcome> outcome_ = std::make_shared<Outcome>();
};

TEST_F(NotifierTest, EveryNotificationIsANewOneWithTitleBodyAndTheDefaultSound) {
  NotificationService service = NotificationService::mock();
  const auto notifier = makeNotifier(outcome_);
  notifier->notify("Nová správa", "Ahoj \"svet\" \\ <b>");
  notifier->notify("Nová správa", "Ahoj \"svet\" \\ <b>");
  notifier->notify("", "");

  std::vector<NotificationService::NotifyCall> calls;
  ASSERT_TRUE(runMainUntil(
      [&] {
        calls = service.notifyCalls();
        return calls.size() == 3;
      },
      20s));
  const std::pair<std::string, std::string> expected[] = {
      {"Nová správa", "Ahoj \"svet\" \\ <b>"}, {"Nová správa", "Ahoj \"svet\" \\ <b>"}, {"", ""}};
  for (std::size_t i = 0; i < 3; ++i) {
    const auto& call = calls[i];
    EXPECT_EQ(call.summary, expected[i].first);
    EXPECT_EQ(call.body, expected[i].second);
    EXPECT_EQ(call.appName, "Lumvex");
    EXPECT_EQ(call.replacesId, 0u) << "a notification must never replace an earlier one";
    ASSERT_TRUE(call.hints.count("sound-name"));
    EXPECT_STREQ(g_variant_get_string(call.hints.at("sound-name").get(), nullptr), "message-new-instant");
    ASSERT_TRUE(call.hints.count("urgency"));
    EXPECT_EQ(g_variant_get_byte(call.hints.at("urgency").get()), 1) << "normal urgency";
    ASSERT_GE(call.actions.size(), 2u);
    EXPECT_EQ(call.actions[0], "default");
  }
  // Accepted notifications never fall back.
  runMainUntil([] { return false; }, 300ms);
  EXPECT_TRUE(outcome_->fallbacks.empty());
}

TEST_F(NotifierTest, ClickBringsTheWindowForwardOnTheMainThread) {
  NotificationService service = NotificationService::mock();
  auto notifier = makeNotifier(outcome_);
  notifier->notify("Clicked", "later");
  ASSERT_TRUE(runMainUntil([&] { return service.notifyCalls().size() == 1; }, 20s));
  // The mock numbers its notifications from 1.
  service.click(1);
  ASSERT_TRUE(runMainUntil([&] { return outcome_->shown == 1; }, 10s));
  EXPECT_FALSE(outcome_->shownOffMainThread);

  // A click that arrives after the notifier is gone does nothing.
  notifier.reset();
  service.click(1);
  runMainUntil([] { return false; }, 500ms);
  EXPECT_EQ(outcome_->shown, 1);
}

TEST_F(NotifierTest, WithoutAServiceOnTheBusTheSameTextsFallBackPromptly) {
  const auto notifier = makeNotifier(outcome_);
  notifier->notify("Bez služby", "text 1");
  notifier->notify("Bez služby", "");
  // Well before the 25 s a call without an answer would take.
  ASSERT_TRUE(runMainUntil([&] { return outcome_->fallbacks.size() == 2; }, 15s));
  EXPECT_EQ(outcome_->fallbacks[0], std::make_pair(std::string("Bez služby"), std::string("text 1")));
  EXPECT_EQ(outcome_->fallbacks[1], std::make_pair(std::string("Bez služby"), std::string()));
  EXPECT_FALSE(outcome_->fallbackOffMainThread);
}

TEST_F(NotifierTest, RefusedNotificationFallsBack) {
  NotificationService service = NotificationService::misbehaving("refuse");
  const auto notifier = makeNotifier(outcome_);
  notifier->notify("Refused", "by the service");
  ASSERT_TRUE(runMainUntil([&] { return !outcome_->fallbacks.empty(); }, 15s));
  EXPECT_EQ(outcome_->fallbacks[0], std::make_pair(std::string("Refused"), std::string("by the service")));
  EXPECT_FALSE(outcome_->fallbackOffMainThread);
  EXPECT_TRUE(runMainUntil([&] { return !service.calls().empty() && service.calls().back() == "Notify"; }, 5s));
}

// The service takes the call and never answers. The main loop goes on meanwhile; when the
// service goes away without answering, the notification falls back.
TEST_F(NotifierTest, ServiceThatNeverAnswersDoesNotHoldUpTheMainThread) {
  NotificationService service = NotificationService::misbehaving("silent");
  const auto notifier = makeNotifier(outcome_);
  notifier->notify("Waiting", "for an answer");
  ASSERT_TRUE(runMainUntil([&] { return !service.calls().empty(); }, 20s));

  bool mainLoopRan = false;
  runOnMain([&] { mainLoopRan = true; });
  ASSERT_TRUE(runMainUntil([&] { return mainLoopRan; }, 5s));
  EXPECT_TRUE(outcome_->fallbacks.empty()) << "the call is still in flight";

  service.stop();
  ASSERT_TRUE(runMainUntil([&] { return !outcome_->fallbacks.empty(); }, 15s));
  EXPECT_EQ(outcome_->fallbacks[0], std::make_pair(std::string("Waiting"), std::string("for an answer")));
  EXPECT_FALSE(outcome_->fallbackOffMainThread);
}

TEST_F(NotifierTest, NotifierDestroyedWhileTheServiceKeepsItWaiting) {
  NotificationService service = NotificationService::misbehaving("silent");
  auto first = makeNotifier(outcome_);
  first->notify("Abandoned", "");
  first->notify("Never sent", "");
  ASSERT_TRUE(runMainUntil([&] { return !service.calls().empty(); }, 20s));
  first.reset();
  service.stop();

  // Notifications are handled in order, so once a later notifier's fallback has arrived the
  // abandoned ones are finished, and they reached nobody.
  const auto laterOutcome = std::make_shared<Outcome>();
  const auto later = makeNotifier(laterOutcome);
  later->notify("Later", "");
  ASSERT_TRUE(runMainUntil([&] { return !laterOutcome->fallbacks.empty(); }, 15s));
  EXPECT_TRUE(outcome_->fallbacks.empty());
}

}  // namespace
}  // namespace lumvex
