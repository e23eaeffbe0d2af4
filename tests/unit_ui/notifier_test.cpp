#include "desktop/Notifications.hpp"

#include <gio/gio.h>
#include <gtest/gtest.h>
#include <sys/prctl.h>

#include <algorithm>
#include <csignal>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <stdexcept>
#include <system_error>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "common/GPtr.hpp"
#include "common/MainThread.hpp"
#include "PrivateSessionBus.hpp"

namespace lumvex {
namespace {

using namespace std::chrono_literals;

constexpr const char* kServiceName = "org.freedesktop.Notifications";
constexpr const char* kServicePath = "/org/freedesktop/Notifications";

using testing::GVariantPtr;
using testing::PrivateSessionBus;
using testing::runMainUntil;
using testing::spawn;

// A notification service on the private bus: python3-dbusmock's notification daemon, or the
// misbehaving one beside this file. Stopped, and its name released, when the test ends.
class NotificationService {
 public:
  // python3-dbusmock's daemon, with its own capabilities (which include "body-markup") or the
  // space-separated ones given, and its own server name ("mock-notify") or the one given.
  static NotificationService mock(const std::string& capabilities = {}, const std::string& serverName = {}) {
    std::vector<std::string> argv{LUMVEX_TEST_PYTHON, "-m", "dbusmock", "--template", "notification_daemon"};
    if (!capabilities.empty()) {
      argv.insert(argv.end(), {"--parameters", R"({"capabilities": ")" + capabilities + R"("})"});
    }
    NotificationService service(argv, G_SUBPROCESS_FLAGS_STDOUT_SILENCE);
    if (!serverName.empty()) service.nameServer(serverName);
    return service;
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
    EXPECT_TRUE(runMainUntil([] { return !PrivateSessionBus::instance().nameOwned(kServiceName); }, 10s));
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
    std::vector<NotifyCall> found;
    forEachCall([&](const char* method, GVariantIter* args) {
      if (std::string(method) != "Notify") return;
      std::vector<GVariantPtr> values;
      while (GVariant* value = g_variant_iter_next_value(args)) {
        values.emplace_back(g_variant_get_variant(value));
        g_variant_unref(value);
      }
      if (values.size() != 8) return;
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
    });
    return found;
  }

  // The names of all methods called on the mock, in order.
  std::vector<std::string> methodsCalled() const {
    std::vector<std::string> names;
    forEachCall([&](const char* method, GVariantIter*) { names.emplace_back(method); });
    return names;
  }

  // The user clicks notification `id`; a service that has an activation token for the click
  // hands it over first, as the ActivationToken signal.
  void click(guint32 id, const std::string& activationToken = {}) const {
    if (!activationToken.empty()) emit("ActivationToken", id, activationToken);
    emit("ActionInvoked", id, "default");
  }

 private:
  // Runs `visit` with each call's method name and arguments, as the mock recorded them.
  void forEachCall(const std::function<void(const char*, GVariantIter*)>& visit) const {
    GError* error = nullptr;
    const GVariantPtr reply(g_dbus_connection_call_sync(
        PrivateSessionBus::instance().control(), kServiceName, kServicePath, "org.freedesktop.DBus.Mock", "GetCalls",
        nullptr, G_VARIANT_TYPE("(a(tsav))"), G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, &error));
    const GErrorPtr owned(error);
    EXPECT_TRUE(reply) << (error ? error->message : "");
    if (!reply) return;
    GVariantIter* callsIter = nullptr;
    g_variant_get(reply.get(), "(a(tsav))", &callsIter);
    guint64 time = 0;
    const char* method = nullptr;
    GVariantIter* args = nullptr;
    while (g_variant_iter_loop(callsIter, "(t&sav)", &time, &method, &args)) visit(method, args);
    g_variant_iter_free(callsIter);
  }

  // Replaces the mock's GetServerInformation with one that answers `name`.
  void nameServer(const std::string& name) const {
    GError* error = nullptr;
    const std::string code = "ret = ('" + name + "', 'tests', '1.0', '1.2')";
    const GVariantPtr reply(g_dbus_connection_call_sync(
        PrivateSessionBus::instance().control(), kServiceName, kServicePath, "org.freedesktop.DBus.Mock", "AddMethod",
        g_variant_new("(sssss)", kServiceName, "GetServerInformation", "", "ssss", code.c_str()), nullptr,
        G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, &error));
    const GErrorPtr owned(error);
    EXPECT_TRUE(reply) << (error ? error->message : "");
  }

  void emit(const char* signal, guint32 id, const std::string& text) const {
    GVariantBuilder args;
    g_variant_builder_init(&args, G_VARIANT_TYPE("av"));
    g_variant_builder_add(&args, "v", g_variant_new_uint32(id));
    g_variant_builder_add(&args, "v", g_variant_new_string(text.c_str()));
    GError* error = nullptr;
    const GVariantPtr reply(g_dbus_connection_call_sync(
        PrivateSessionBus::instance().control(), kServiceName, kServicePath, "org.freedesktop.DBus.Mock", "EmitSignal",
        g_variant_new("(sssav)", kServiceName, signal, "us", &args), nullptr, G_DBUS_CALL_FLAGS_NONE, 5000,
        nullptr, &error));
    const GErrorPtr owned(error);
    EXPECT_TRUE(reply) << (error ? error->message : "");
  }

  NotificationService(const std::vector<std::string>& argv, GSubprocessFlags flags)
      : process_(spawn(argv, flags)), calls_(std::make_shared<std::vector<std::string>>()) {
    if (flags & G_SUBPROCESS_FLAGS_STDOUT_PIPE) {
      lines_ = adoptGObject(g_data_input_stream_new(g_subprocess_get_stdout_pipe(process_.get())));
      readNextLine(lines_.get(), calls_);
    }
    EXPECT_TRUE(runMainUntil([] { return PrivateSessionBus::instance().nameOwned(kServiceName); }, 20s));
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
  std::vector<std::string> activationTokens;  // one per click
  bool shownOffMainThread = false;
  std::vector<std::pair<std::string, std::string>> fallbacks;
  bool fallbackOffMainThread = false;
};

class NotifierTest : public ::testing::Test {
 protected:
  void SetUp() override {
    PrivateSessionBus::instance();
    ASSERT_FALSE(PrivateSessionBus::instance().nameOwned(kServiceName));
  }

  std::unique_ptr<Notifier> makeNotifier(const std::shared_ptr<Outcome>& outcome) {
    const auto mainThread = std::this_thread::get_id();
    return std::make_unique<Notifier>(
        [outcome, mainThread](const std::string& activationToken) {
          ++outcome->shown;
          outcome->activationTokens.push_back(activationToken);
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
  NotificationService service = NotificationService::mock("body actions sound");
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

// The text of a markup body as a service that reads markup shows it (GLib's markup parser, as a
// stand-in for the service's); nothing when it is not well-formed or holds elements.
std::optional<std::string> shownText(const std::string& body) {
  struct Reading {
    std::string text;
    int elements = 0;
  } reading;
  GMarkupParser parser{};
  parser.start_element = [](GMarkupParseContext*, const gchar*, const gchar**, const gchar**, gpointer data,
                            GError**) { ++static_cast<Reading*>(data)->elements; };
  parser.text = [](GMarkupParseContext*, const gchar* text, gsize length, gpointer data, GError**) {
    static_cast<Reading*>(data)->text.append(text, length);
  };
  GMarkupParseContext* context = g_markup_parse_context_new(&parser, G_MARKUP_DEFAULT_FLAGS, &reading, nullptr);
  const std::string wrapped = "<body>" + body + "</body>";
  const bool parsed = g_markup_parse_context_parse(context, wrapped.c_str(), static_cast<gssize>(wrapped.size()), nullptr) &&
                      g_markup_parse_context_end_parse(context, nullptr);
  g_markup_parse_context_free(context);
  if (!parsed || reading.elements != 1) return std::nullopt;
  return reading.text;
}

// A service that reads body markup gets the body escaped, so that it shows the text exactly as
// the page passed it; one that reads plain text gets it unchanged. The title is never markup.
TEST_F(NotifierTest, BodyShowsExactlyAsPassedWhetherOrNotTheServiceReadsMarkup) {
  const std::vector<std::string> texts = {
      "Tom & Jerry", "a<b", "<a href=\"https://example.org/\">odkaz</a>", "<b>tučné</b> &amp; it's \"quoted\"",
      "plain text",
  };
  for (const bool markup : {true, false}) {
    SCOPED_TRACE(markup ? "body-markup" : "plain body");
    NotificationService service = NotificationService::mock(markup ? "" : "body actions");
    const auto notifier = makeNotifier(outcome_);
    for (const auto& text : texts) notifier->notify("T & <i>", text);

    std::vector<NotificationService::NotifyCall> calls;
    ASSERT_TRUE(runMainUntil(
        [&] {
          calls = service.notifyCalls();
          return calls.size() == texts.size();
        },
        20s));
    for (std::size_t i = 0; i < texts.size(); ++i) {
      EXPECT_EQ(calls[i].summary, "T & <i>");
      if (markup) {
        EXPECT_EQ(shownText(calls[i].body), texts[i]) << calls[i].body;
      } else {
        EXPECT_EQ(calls[i].body, texts[i]);
      }
    }
    service.stop();
  }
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
  // The service's activation token for a click reaches the window (Wayland raises only with one);
  // a click that came with none brings none, not the previous click's.
  service.click(1, "token-of-the-click");
  ASSERT_TRUE(runMainUntil([&] { return outcome_->shown == 2; }, 10s));
  service.click(1);
  ASSERT_TRUE(runMainUntil([&] { return outcome_->shown == 3; }, 10s));
  EXPECT_EQ(outcome_->activationTokens, (std::vector<std::string>{"", "token-of-the-click", ""}));

  // A click that arrives after the notifier is gone does nothing.
  notifier.reset();
  service.click(1);
  runMainUntil([] { return false; }, 500ms);
  EXPECT_EQ(outcome_->shown, 3);
}

// GNOME Shell raises the window only when it activates the application itself, through the
// desktop entry named in the notification, which it does for a notification without a default
// action. Every other service keeps the default action, whose click raises the window.
TEST_F(NotifierTest, GnomeShellGetsNoDefaultActionAndEveryServiceTheDesktopEntry) {
  for (const bool gnome : {true, false}) {
    SCOPED_TRACE(gnome ? "gnome-shell" : "another service");
    NotificationService service = NotificationService::mock("actions body body-markup", gnome ? "gnome-shell" : "");
    const auto notifier = makeNotifier(outcome_);
    notifier->notify("Klik", "ma zobrazí");

    std::vector<NotificationService::NotifyCall> calls;
    ASSERT_TRUE(runMainUntil(
        [&] {
          calls = service.notifyCalls();
          return calls.size() == 1;
        },
        20s));
    const auto& call = calls[0];
    if (gnome) {
      EXPECT_TRUE(call.actions.empty()) << call.actions[0];
    } else {
      EXPECT_EQ(call.actions, (std::vector<std::string>{"default", "Zobraziť"}));
    }
    ASSERT_TRUE(call.hints.count("desktop-entry"));
    EXPECT_STREQ(g_variant_get_string(call.hints.at("desktop-entry").get(), nullptr), "org.lumvex.Lumvex");
    service.stop();
  }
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

// A service that takes every call and never answers holds each notification for libnotify's
// 25 s. Once Notifier::kMaxPending wait, each further one shows in the page at once; none is
// lost: the waiting ones fall back, in order, when the service goes away.
TEST_F(NotifierTest, PastThePendingBoundNotificationsFallBackAtOnce) {
  NotificationService service = NotificationService::misbehaving("silent");
  const auto notifier = makeNotifier(outcome_);
  constexpr std::size_t kOver = 3;
  const auto text = [](std::size_t i) { return "správa " + std::to_string(i); };
  for (std::size_t i = 0; i < Notifier::kMaxPending + kOver; ++i) notifier->notify("Čaká", text(i));

  // Well before the first notification's call could end.
  ASSERT_TRUE(runMainUntil([&] { return outcome_->fallbacks.size() == kOver; }, 10s));
  EXPECT_FALSE(outcome_->fallbackOffMainThread);
  service.stop();
  ASSERT_TRUE(runMainUntil([&] { return outcome_->fallbacks.size() == Notifier::kMaxPending + kOver; }, 30s));
  std::vector<std::pair<std::string, std::string>> expected;
  for (std::size_t i = 0; i < kOver; ++i) expected.emplace_back("Čaká", text(Notifier::kMaxPending + i));
  for (std::size_t i = 0; i < Notifier::kMaxPending; ++i) expected.emplace_back("Čaká", text(i));
  EXPECT_EQ(outcome_->fallbacks, expected);
}

// A service that never closes its notifications: only the Notifier::kMaxShownKept most recent
// are kept, so a click on one of them still brings the window forward and a click on an older
// one does nothing. Letting one go does not close it on the desktop.
TEST_F(NotifierTest, OnlyTheMostRecentShownNotificationsAreKeptForTheirClicks) {
  NotificationService service = NotificationService::mock();
  const auto notifier = makeNotifier(outcome_);
  constexpr std::size_t kOver = 3;
  const std::size_t total = Notifier::kMaxShownKept + kOver;
  // In batches that stay under the bound on waiting notifications (the last one of a batch may
  // still be finishing when the next batch is posted).
  for (std::size_t posted = 0; posted < total;) {
    for (const std::size_t end = std::min(total, posted + Notifier::kMaxPending - 1); posted < end; ++posted) {
      notifier->notify("Správa", std::to_string(posted));
    }
    ASSERT_TRUE(runMainUntil([&] { return service.notifyCalls().size() == posted; }, 20s));
  }

  // The mock numbers its notifications from 1, in the order posted. Clicks are handled in the
  // order sent, so once the last click here has brought the window forward, the ones before it
  // have had their effect.
  const auto newest = static_cast<guint32>(total);
  const auto oldestKept = static_cast<guint32>(total - Notifier::kMaxShownKept + 1);
  service.click(newest, "newest");
  ASSERT_TRUE(runMainUntil([&] { return outcome_->shown == 1; }, 10s));
  EXPECT_EQ(Notifier::shownKept(), Notifier::kMaxShownKept);
  service.click(1, "oldest");
  service.click(oldestKept - 1, "newest let go");
  service.click(oldestKept, "oldest kept");
  ASSERT_TRUE(runMainUntil([&] { return outcome_->shown >= 2; }, 10s));
  EXPECT_EQ(outcome_->activationTokens, (std::vector<std::string>{"newest", "oldest kept"}));
  EXPECT_FALSE(outcome_->shownOffMainThread);
  EXPECT_TRUE(outcome_->fallbacks.empty());
  const auto methods = service.methodsCalled();
  EXPECT_EQ(std::count(methods.begin(), methods.end(), "CloseNotification"), 0);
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
