#include "desktop/GlobalShortcutsPortal.hpp"

#include <gio/gio.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <ostream>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "PrivateSessionBus.hpp"
#include "common/GPtr.hpp"

namespace lumvex {
namespace {

using namespace std::chrono_literals;
using testing::GVariantPtr;
using testing::PrivateSessionBus;
using testing::runMainUntil;

constexpr const char* kPortalName = "org.freedesktop.portal.Desktop";
constexpr const char* kPortalPath = "/org/freedesktop/portal/desktop";

// The stand-in portal (tests/support/lumvex_testkit/stand_ins/global_shortcuts_portal.py) on the
// private bus, with the log of every call made to it.
class PortalService {
 public:
  explicit PortalService(const std::string& mode = "normal", bool registry = true)
      : log_(std::filesystem::temp_directory_path() / ("lumvex-portal-" + std::to_string(g_random_int()) + ".log")),
        process_(testing::spawn(command(log_, mode, registry), G_SUBPROCESS_FLAGS_STDOUT_SILENCE)) {
    EXPECT_TRUE(runMainUntil([] { return PrivateSessionBus::instance().nameOwned(kPortalName); }, 20s));
  }
  ~PortalService() {
    g_subprocess_force_exit(process_.get());
    g_subprocess_wait(process_.get(), nullptr, nullptr);
    EXPECT_TRUE(runMainUntil([] { return !PrivateSessionBus::instance().nameOwned(kPortalName); }, 10s));
    std::filesystem::remove(log_);
  }
  PortalService(const PortalService&) = delete;
  PortalService& operator=(const PortalService&) = delete;

  std::vector<nlohmann::json> calls(const std::string& name = {}) const {
    std::vector<nlohmann::json> found;
    std::ifstream in(log_);
    for (std::string line; std::getline(in, line);) {
      auto call = nlohmann::json::parse(line);
      if (name.empty() || call["call"] == name) found.push_back(std::move(call));
    }
    return found;
  }

  // The user presses the shortcut: the portal signals every session that bound it.
  guint32 press(const std::string& shortcutId, const std::string& activationToken) const {
    const GVariantPtr reply(g_dbus_connection_call_sync(
        PrivateSessionBus::instance().control(), kPortalName, kPortalPath, "org.lumvex.Test.GlobalShortcutsMock",
        "Activate", g_variant_new("(ss)", shortcutId.c_str(), activationToken.c_str()), G_VARIANT_TYPE("(u)"),
        G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, nullptr));
    guint32 signalled = 0;
    if (reply) g_variant_get(reply.get(), "(u)", &signalled);
    return signalled;
  }

 private:
  static std::vector<std::string> command(const std::filesystem::path& log, const std::string& mode, bool registry) {
    std::vector<std::string> argv{
        LUMVEX_TEST_PYTHON, LUMVEX_TEST_SOURCE_DIR "/../support/lumvex_testkit/stand_ins/global_shortcuts_portal.py",
        "--log", log.string(), "--mode", mode};
    if (!registry) argv.emplace_back("--no-registry");
    return argv;
  }

  std::filesystem::path log_;
  GObjectPtr<GSubprocess> process_;
};

class GlobalShortcutsPortalTest : public ::testing::Test {
 protected:
  void SetUp() override {
    PrivateSessionBus::instance();
    bus_ = adoptGObject(g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr));
    ASSERT_TRUE(bus_);
    portal_ = std::make_unique<GlobalShortcutsPortal>(
        bus_.get(),
        [this](const std::string& activationToken) {
          activations_.push_back(activationToken);
          offMainThread_ |= std::this_thread::get_id() != mainThread_;
        },
        [this](bool bound) { outcomes_.push_back(bound); });
    portal_->listen();
  }

  // Runs the main loop until the portal has seen `count` calls named `name`.
  bool waitForCalls(const PortalService& service, const std::string& name, std::size_t count) {
    return runMainUntil([&] { return service.calls(name).size() >= count; }, 10s);
  }

  GObjectPtr<GDBusConnection> bus_;
  std::unique_ptr<GlobalShortcutsPortal> portal_;
  std::vector<std::string> activations_;
  std::vector<bool> outcomes_;  // of each binding, as the portal reported them
  bool offMainThread_ = false;
  std::thread::id mainThread_ = std::this_thread::get_id();
};

TEST_F(GlobalShortcutsPortalTest, BindsTheShortcutAndReportsEachPressWithItsToken) {
  PortalService service;
  ASSERT_TRUE(portal_->bind());
  ASSERT_TRUE(waitForCalls(service, "BindShortcuts", 1));
  const auto created = service.calls("CreateSession");
  const auto bound = service.calls("BindShortcuts");
  ASSERT_EQ(created.size(), 1u);
  EXPECT_EQ(bound[0]["session"], created[0]["session"]);
  const nlohmann::json expectedShortcuts = nlohmann::json::array(
      {{globalshortcuts::kShortcutId,
        {{"description", globalshortcuts::kDescription}, {"preferred_trigger", "CTRL+ALT+space"}}}});
  EXPECT_EQ(bound[0]["shortcuts"], expectedShortcuts);

  ASSERT_EQ(service.press(globalshortcuts::kShortcutId, "token-1"), 1u);
  ASSERT_TRUE(runMainUntil([&] { return activations_.size() == 1; }, 10s));
  ASSERT_EQ(service.press(globalshortcuts::kShortcutId, ""), 1u);
  ASSERT_TRUE(runMainUntil([&] { return activations_.size() == 2; }, 10s));
  EXPECT_EQ(activations_, (std::vector<std::string>{"token-1", ""}));
  EXPECT_FALSE(offMainThread_);
}

TEST_F(GlobalShortcutsPortalTest, UnbindClosesTheSessionAndBindingAgainMakesANewOne) {
  PortalService service;
  ASSERT_TRUE(portal_->bind());
  ASSERT_TRUE(waitForCalls(service, "BindShortcuts", 1));
  portal_->unbind();
  ASSERT_TRUE(waitForCalls(service, "Close", 1));
  EXPECT_EQ(service.calls("Close")[0]["session"], service.calls("CreateSession")[0]["session"]);
  EXPECT_EQ(service.press(globalshortcuts::kShortcutId, "ignored"), 0u);

  ASSERT_TRUE(portal_->bind());
  ASSERT_TRUE(waitForCalls(service, "BindShortcuts", 2));
  ASSERT_EQ(service.calls("CreateSession").size(), 2u);
  // The new session may take the closed one's name (some desktops keep the shortcut under it).
  ASSERT_TRUE(runMainUntil([&] { return !outcomes_.empty(); }, 10s));
  EXPECT_EQ(outcomes_, std::vector<bool>{true}) << "the first binding was unbound before it settled";
  ASSERT_EQ(service.press(globalshortcuts::kShortcutId, "token-2"), 1u);
  ASSERT_TRUE(runMainUntil([&] { return !activations_.empty(); }, 10s));
  EXPECT_EQ(activations_, (std::vector<std::string>{"token-2"}));
}

TEST_F(GlobalShortcutsPortalTest, UnbindBeforeThePortalAnswersClosesTheSessionOnceItExists) {
  PortalService service;
  ASSERT_TRUE(portal_->bind());
  portal_->unbind();  // before the main loop has seen any answer
  ASSERT_TRUE(waitForCalls(service, "Close", 1));
  runMainUntil([] { return false; }, 300ms);
  EXPECT_TRUE(service.calls("BindShortcuts").empty()) << "a session unbound meanwhile binds nothing";
  EXPECT_EQ(service.calls("Close")[0]["session"], service.calls("CreateSession")[0]["session"]);
}

TEST_F(GlobalShortcutsPortalTest, BindingAgainBeforeTheUnboundSessionExistsTakesANameOfItsOwn) {
  PortalService service;
  ASSERT_TRUE(portal_->bind());
  portal_->unbind();  // its session still on the way
  ASSERT_TRUE(portal_->bind());
  ASSERT_TRUE(runMainUntil([&] { return !outcomes_.empty(); }, 10s));
  EXPECT_EQ(outcomes_, std::vector<bool>{true});
  const auto sessions = service.calls("CreateSession");
  ASSERT_EQ(sessions.size(), 2u);
  EXPECT_NE(sessions[0]["session"], sessions[1]["session"]);
  ASSERT_TRUE(waitForCalls(service, "Close", 1));
  EXPECT_EQ(service.calls("Close")[0]["session"], sessions[0]["session"]);
  ASSERT_EQ(service.press(globalshortcuts::kShortcutId, "token"), 1u);
  ASSERT_TRUE(runMainUntil([&] { return !activations_.empty(); }, 10s));
  EXPECT_EQ(activations_, (std::vector<std::string>{"token"}));
}

TEST_F(GlobalShortcutsPortalTest, PressesFromAnyoneButThePortalAreIgnored) {
  PortalService service;
  ASSERT_TRUE(portal_->bind());
  ASSERT_TRUE(waitForCalls(service, "BindShortcuts", 1));
  const std::string session = service.calls("CreateSession")[0]["session"];
  // Another client on the bus sends the portal's signal, naming the right session, straight to
  // the shell.
  GVariantBuilder options;
  g_variant_builder_init(&options, G_VARIANT_TYPE_VARDICT);
  ASSERT_TRUE(g_dbus_connection_emit_signal(
      PrivateSessionBus::instance().control(), g_dbus_connection_get_unique_name(bus_.get()), kPortalPath,
      "org.freedesktop.portal.GlobalShortcuts", "Activated",
      g_variant_new("(osta{sv})", session.c_str(), globalshortcuts::kShortcutId, guint64{1}, &options), nullptr));
  // The portal's own press, sent after the forged one, arrives after it: only it counts.
  ASSERT_EQ(service.press(globalshortcuts::kShortcutId, "real"), 1u);
  ASSERT_TRUE(runMainUntil([&] { return !activations_.empty(); }, 10s));
  runMainUntil([] { return false; }, 200ms);
  EXPECT_EQ(activations_, (std::vector<std::string>{"real"}));
}

TEST_F(GlobalShortcutsPortalTest, WithoutAPortalOrWhenRefusedNothingHappensAndNothingHangs) {
  // No portal on the bus: the request fails at once, the shell goes on.
  ASSERT_TRUE(portal_->bind());
  portal_->unbind();
  ASSERT_TRUE(portal_->bind());
  runMainUntil([] { return false; }, 300ms);

  // The user declines the shortcut: presses never reach the shell.
  PortalService service("refuse");
  ASSERT_TRUE(portal_->bind());
  ASSERT_TRUE(waitForCalls(service, "BindShortcuts", 1));
  EXPECT_EQ(service.press(globalshortcuts::kShortcutId, "token"), 0u);
  runMainUntil([] { return false; }, 300ms);
  EXPECT_TRUE(activations_.empty());
}

// How a backend treats the shortcut, and whether the shell must then count it as bound.
struct Backend {
  const char* mode;  // of the stand-in portal
  bool bound;
};

void PrintTo(const Backend& backend, std::ostream* os) { *os << backend.mode; }

std::string backendName(const ::testing::TestParamInfo<Backend>& row) {
  std::string name = row.param.mode;
  std::erase(name, '-');
  return name;
}

class GlobalShortcutsPortalBackends : public GlobalShortcutsPortalTest,
                                      public ::testing::WithParamInterface<Backend> {};

// Once the portal's answers have decided: bound, and presses arrive; or not bound, the session
// closed, and unbinding has nothing left to close.
TEST_P(GlobalShortcutsPortalBackends, CountsTheShortcutBoundExactlyWhenThePortalListsIt) {
  PortalService service(GetParam().mode);
  ASSERT_TRUE(portal_->bind());
  ASSERT_TRUE(runMainUntil([&] { return !outcomes_.empty(); }, 10s)) << "the binding never settled";
  EXPECT_EQ(outcomes_, std::vector<bool>{GetParam().bound});
  // The same shortcut goes with CreateSession, for backends that read it only there.
  const auto created = service.calls("CreateSession");
  ASSERT_EQ(created.size(), 1u);
  ASSERT_FALSE(service.calls("BindShortcuts").empty());
  EXPECT_EQ(created[0]["options"]["shortcuts"], service.calls("BindShortcuts")[0]["shortcuts"]);

  if (GetParam().bound) {
    EXPECT_TRUE(service.calls("Close").empty());
    ASSERT_EQ(service.press(globalshortcuts::kShortcutId, "token"), 1u);
    ASSERT_TRUE(runMainUntil([&] { return !activations_.empty(); }, 10s));
    EXPECT_EQ(activations_, (std::vector<std::string>{"token"}));
  } else {
    ASSERT_TRUE(waitForCalls(service, "Close", 1));
    EXPECT_EQ(service.calls("Close")[0]["session"], created[0]["session"]);
    portal_->unbind();  // nothing left to close
    runMainUntil([] { return false; }, 200ms);
    EXPECT_EQ(service.calls("Close").size(), 1u);
    EXPECT_TRUE(activations_.empty());
  }
  EXPECT_EQ(outcomes_.size(), 1u);
}

INSTANTIATE_TEST_SUITE_P(Backends, GlobalShortcutsPortalBackends,
                         ::testing::Values(Backend{"normal", true}, Backend{"create-only", true},
                                           Backend{"bind-lists-nothing", true}, Backend{"binds-nothing", false},
                                           Backend{"refuse", false}, Backend{"answers-ended", true}),
                         backendName);

// The portal learns the application's id from its registration, which it takes only before the
// connection's first request: a binding asked for at once waits for the registration's answer.
// Where the portal has no registry, or takes the registration too late, the binding goes ahead.
TEST_F(GlobalShortcutsPortalTest, TellsThePortalTheApplicationIdBeforeAnyRequestWhereverItCan) {
  struct Case {
    const char* what;
    bool registry;
    bool earlierRequest;  // the connection asked the portal something before
  };
  for (const Case c : {Case{"registry", true, false}, Case{"no registry", false, false},
                       Case{"registered too late", true, true}}) {
    SCOPED_TRACE(c.what);
    outcomes_.clear();
    PortalService service("normal", c.registry);
    if (c.earlierRequest) {
      ASSERT_TRUE(portal_->bind());
      ASSERT_TRUE(runMainUntil([&] { return !outcomes_.empty(); }, 10s));
      portal_->unbind();
      outcomes_.clear();
    }
    GlobalShortcutsPortal fresh(
        bus_.get(), [](const std::string&) {}, [this](bool bound) { outcomes_.push_back(bound); });
    ASSERT_TRUE(fresh.bind());  // before the main loop has seen any answer
    ASSERT_TRUE(runMainUntil([&] { return !outcomes_.empty(); }, 10s)) << "the binding never settled";
    EXPECT_EQ(outcomes_, std::vector<bool>{true});
    std::vector<std::string> order;
    for (const auto& call : service.calls()) {
      if (call["call"] == "Register") {
        EXPECT_EQ(call["app_id"], "org.lumvex.Lumvex");
      }
      order.push_back(call["call"]);
    }
    std::vector<std::string> expected{"CreateSession", "BindShortcuts"};
    if (c.earlierRequest) {
      expected = {"CreateSession", "BindShortcuts", "Close", "Register", "CreateSession", "BindShortcuts"};
    }
    if (c.registry && !c.earlierRequest) expected.insert(expected.begin(), "Register");
    EXPECT_EQ(order, expected);
    fresh.unbind();
    ASSERT_TRUE(waitForCalls(service, "Close", c.earlierRequest ? 2 : 1));
  }
}

TEST_F(GlobalShortcutsPortalTest, UnbindWhileTheRegistrationIsUnansweredAsksForNoSession) {
  PortalService service;
  GlobalShortcutsPortal fresh(bus_.get(), [](const std::string&) {}, [](bool) { FAIL() << "nothing to settle"; });
  ASSERT_TRUE(fresh.bind());
  fresh.unbind();
  ASSERT_TRUE(waitForCalls(service, "Register", 1));
  runMainUntil([] { return false; }, 300ms);
  EXPECT_TRUE(service.calls("CreateSession").empty());
}

TEST(GlobalShortcutsPortalWithoutBus, BindReportsThatNothingWasAsked) {
  GlobalShortcutsPortal portal(nullptr, [](const std::string&) { FAIL() << "no bus, no press"; });
  portal.listen();
  EXPECT_FALSE(portal.bind());
  portal.unbind();
}

}  // namespace
}  // namespace lumvex
