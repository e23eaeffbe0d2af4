// Port selection as a state machine: the operations are replaced by a scripted world that
// records every call, so each case can check the exact sequence of steps.

#include <gtest/gtest.h>

#include <algorithm>
#include <climits>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "supervision/PortSelection.hpp"

namespace lumvex {
namespace {

const ProbeResult kNothing{false, false, ""};
const ProbeResult kForeign{true, false, ""};
ProbeResult compatible(std::string version) { return {true, true, std::move(version)}; }

// The world the selection runs in. Servers that answer before the shell launches anything are
// in `answering`; a server the shell launches answers with `launchedAnswers` from its
// `launchedAnswersFromProbe`-th probe on (1-based) and ends after `launchedRunsForChecks`
// running checks. Every call is appended to `log`.
class ScriptedWorld {
 public:
  std::map<std::int64_t, ProbeResult> answering;
  std::map<std::int64_t, ListenerOwner> owners;  // ports not listed are this user's
  bool quitReleasesPort = true;  // an asked server goes away
  bool refuseStart = false;
  std::optional<ProbeResult> launchedAnswers;
  int launchedAnswersFromProbe = 1;
  int launchedRunsForChecks = INT_MAX;
  int quittingFromCall = INT_MAX;  // `quitting` turns true on its n-th call (1-based)

  std::vector<std::string> log;

  PortSelectionOps ops() {
    PortSelectionOps ops;
    ops.probe = [this](std::int64_t port) {
      log.push_back("probe " + std::to_string(port));
      if (launchedPort_ == port) {
        ++probesOfLaunched_;
        if (launchedAnswers && probesOfLaunched_ >= launchedAnswersFromProbe) return *launchedAnswers;
      }
      const auto found = answering.find(port);
      return found == answering.end() ? kNothing : found->second;
    };
    ops.quitServer = [this](std::int64_t port) {
      log.push_back("quit " + std::to_string(port));
      if (quitReleasesPort) answering.erase(port);
    };
    ops.listenerOwner = [this](std::int64_t port) {
      log.push_back("owner " + std::to_string(port));
      const auto found = owners.find(port);
      return found == owners.end() ? ListenerOwner::Own : found->second;
    };
    ops.startServer = [this](std::int64_t port) {
      log.push_back("start " + std::to_string(port));
      if (refuseStart) return false;
      launchedPort_ = port;
      probesOfLaunched_ = 0;
      runningChecks_ = 0;
      return true;
    };
    ops.serverRunning = [this] {
      log.push_back("running?");
      return launchedPort_.has_value() && ++runningChecks_ <= launchedRunsForChecks;
    };
    ops.abandonServer = [this] {
      log.push_back("abandon");
      launchedPort_.reset();
    };
    ops.heldServerPort = [this] { return launchedPort_; };
    ops.sleep = [this](std::chrono::milliseconds pause) { log.push_back("sleep " + std::to_string(pause.count())); };
    ops.quitting = [this] { return ++quittingCalls_ >= quittingFromCall; };
    return ops;
  }

  [[nodiscard]] long count(const std::string& entry) const { return std::count(log.begin(), log.end(), entry); }
  [[nodiscard]] bool holdsLaunchedServer() const { return launchedPort_.has_value(); }
  [[nodiscard]] std::optional<std::int64_t> heldPort() const { return launchedPort_; }
  // A server that an earlier selection launched on `port`, still running.
  // It answers as `answering` says; only a new launch answers with `launchedAnswers`.
  void holdEarlierLaunch(std::int64_t port) {
    launchedPort_ = port;
    probesOfLaunched_ = INT_MIN;
  }

 private:
  std::optional<std::int64_t> launchedPort_;
  int probesOfLaunched_ = 0;
  int runningChecks_ = 0;
  int quittingCalls_ = 0;
};

using Log = std::vector<std::string>;
const std::vector<std::int64_t> kTwoPorts{8777, 8778};

// The log of a start wait on `port` whose launched process is still running after `attempts`
// unanswered probes, then abandoned.
Log unansweredStartWait(std::int64_t port, int attempts) {
  Log steps{"start " + std::to_string(port)};
  for (int attempt = 0; attempt < attempts; ++attempt) {
    steps.insert(steps.end(), {"probe " + std::to_string(port), "running?", "sleep 250"});
  }
  steps.push_back("abandon");
  return steps;
}

Log concat(Log head, const Log& tail) {
  head.insert(head.end(), tail.begin(), tail.end());
  return head;
}

TEST(CandidatePorts, FourteenFromTheBaseWithoutAConfiguredPort) {
  const auto ports = candidatePorts(std::nullopt, 8777);
  ASSERT_EQ(ports.size(), 14u);
  for (size_t i = 0; i < ports.size(); ++i) EXPECT_EQ(ports[i], 8777 + static_cast<std::int64_t>(i));
}

TEST(CandidatePorts, OnlyTheConfiguredPortWhenSet) {
  EXPECT_EQ(candidatePorts(9000, 9000), (std::vector<std::int64_t>{9000}));
  EXPECT_EQ(candidatePorts(-5, -5), (std::vector<std::int64_t>{-5}));
  EXPECT_EQ(candidatePorts(0, 0), (std::vector<std::int64_t>{0}));
}

TEST(PickPortAndStart, ReusesARunningServerOfTheSameVersion) {
  ScriptedWorld world;
  world.answering[8777] = compatible("1.0.0");
  EXPECT_EQ(pickPortAndStart(kTwoPorts, "1.0.0", world.ops()), 8777);
  EXPECT_EQ(world.log, (Log{"probe 8777", "owner 8777"}));
}

TEST(PickPortAndStart, EmptyOwnVersionReusesACompatibleServerWithoutVersion) {
  ScriptedWorld world;
  world.answering[8777] = compatible("");
  EXPECT_EQ(pickPortAndStart(kTwoPorts, "", world.ops()), 8777);
  EXPECT_EQ(world.log, (Log{"probe 8777", "owner 8777"}));
}

TEST(PickPortAndStart, AsksAnotherVersionToQuitThenStartsOnTheSamePort) {
  ScriptedWorld world;
  world.answering[8777] = compatible("0.9.0");
  world.launchedAnswers = compatible("1.0.0");
  world.launchedAnswersFromProbe = 3;
  EXPECT_EQ(pickPortAndStart(kTwoPorts, "1.0.0", world.ops()), 8777);
  // No probe between the quit and the start; the first start-wait probe comes before any pause.
  EXPECT_EQ(world.log, (Log{"probe 8777", "owner 8777", "quit 8777", "start 8777", "probe 8777", "running?",
                            "sleep 250", "probe 8777", "running?", "sleep 250", "probe 8777", "owner 8777"}));
  EXPECT_TRUE(world.holdsLaunchedServer());  // kept: the shell owns it now
}

TEST(PickPortAndStart, SkipsAForeignServer) {
  ScriptedWorld world;
  world.answering[8777] = kForeign;
  world.launchedAnswers = compatible("1.0.0");
  EXPECT_EQ(pickPortAndStart(kTwoPorts, "1.0.0", world.ops()), 8778);
  EXPECT_EQ(world.log, (Log{"probe 8777", "probe 8778", "start 8778", "probe 8778", "owner 8778"}));
}

TEST(PickPortAndStart, ARefusedStartEndsTheSelection) {
  ScriptedWorld world;
  world.refuseStart = true;
  EXPECT_EQ(pickPortAndStart(kTwoPorts, "1.0.0", world.ops()), std::nullopt);
  EXPECT_EQ(world.log, (Log{"probe 8777", "start 8777"}));
}

TEST(PickPortAndStart, ALaunchedServerThatEndsIsAbandonedAndTheNextPortTried) {
  ScriptedWorld world;
  world.launchedRunsForChecks = 2;  // ends before it ever answers
  EXPECT_EQ(pickPortAndStart(kTwoPorts, "1.0.0", world.ops()), std::nullopt);
  const Log onePort = {"start 8777", "probe 8777", "running?", "sleep 250", "probe 8777", "running?",
                       "sleep 250", "probe 8777", "running?", "abandon"};
  Log expected = concat({"probe 8777"}, onePort);
  Log second = onePort;
  for (auto& entry : second) {
    if (entry.ends_with("8777")) entry.replace(entry.size() - 4, 4, "8778");
  }
  expected = concat(concat(expected, {"probe 8778"}), second);
  EXPECT_EQ(world.log, expected);
  EXPECT_FALSE(world.holdsLaunchedServer());
}

// A launched server that still runs after its 40 probes with nothing listening on its port is
// stuck before it listens (a hung interpreter): the selection ends there, with no other port tried.
TEST(PickPortAndStart, ALaunchedServerThatRunsButNeverListensEndsTheSelection) {
  ScriptedWorld world;
  EXPECT_EQ(pickPortAndStart(candidatePorts(std::nullopt, 8777), "1.0.0", world.ops()), std::nullopt);
  EXPECT_EQ(world.log, concat({"probe 8777"}, unansweredStartWait(8777, 40)));
  EXPECT_FALSE(world.holdsLaunchedServer());
}

// What the last probe of a start wait finds, with the launched process still running, decides:
// another program answering there is the port's fault and the next port is tried; nothing
// listening is the launched server's own.
TEST(PickPortAndStart, TheLastProbeOfAStartWaitTellsATakenPortFromAStuckServer) {
  struct Case {
    const char* name;
    std::optional<ProbeResult> answers;  // what the launched port answers from its 5th probe on
    std::optional<ListenerOwner> owner;
    bool nextPortTried;
  };
  const Case cases[] = {
      {"nothing listens", std::nullopt, std::nullopt, false},
      {"a foreign program took the port", kForeign, std::nullopt, true},
      {"another user's Lumvex took the port", compatible("1.0.0"), ListenerOwner::Other, true},
      {"a Lumvex of unknown owner took the port", compatible("1.0.0"), ListenerOwner::Unknown, true},
      {"another version answers", compatible("0.9.0"), std::nullopt, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedWorld world;
    world.launchedAnswers = c.answers;
    world.launchedAnswersFromProbe = 5;
    if (c.owner) world.owners = {{8777, *c.owner}, {8778, *c.owner}};
    EXPECT_EQ(pickPortAndStart(kTwoPorts, "1.0.0", world.ops()), std::nullopt);
    EXPECT_EQ(world.count("start 8777"), 1);
    EXPECT_EQ(world.count("start 8778"), c.nextPortTried ? 1 : 0);
    EXPECT_EQ(world.count("abandon"), c.nextPortTried ? 2 : 1);
    EXPECT_EQ(world.count("sleep 250"), (c.nextPortTried ? 2 : 1) * 40);
    EXPECT_FALSE(world.holdsLaunchedServer());
  }
}

TEST(PickPortAndStart, ALaunchedServerOfAnotherVersionIsNeverAccepted) {
  ScriptedWorld world;
  world.launchedAnswers = compatible("0.9.0");
  EXPECT_EQ(pickPortAndStart(candidatePorts(std::nullopt, 8777), "1.0.0", world.ops()), std::nullopt);
  EXPECT_EQ(world.count("start 8777"), 1);
  EXPECT_EQ(world.count("start 8790"), 1);
  EXPECT_EQ(world.count("abandon"), 14);
  EXPECT_EQ(world.count("sleep 250"), 14 * 40);
}

TEST(PickPortAndStart, AServerOfAnotherVersionThatStaysDoesNotSatisfyTheStartWait) {
  ScriptedWorld world;
  world.answering[8777] = compatible("0.9.0");
  world.quitReleasesPort = false;
  EXPECT_EQ(pickPortAndStart(candidatePorts(8777, 8777), "1.0.0", world.ops()), std::nullopt);
  EXPECT_EQ(world.log, concat({"probe 8777", "owner 8777", "quit 8777"}, unansweredStartWait(8777, 40)));
}

// Another account's server answering as Lumvex (or one whose owner cannot be told) is skipped
// like a foreign program: never reused, never asked to quit, nothing launched on its port.
TEST(PickPortAndStart, ALumvexServerOfAnotherUserIsSkippedAndNeverAskedToQuit) {
  for (const ListenerOwner owner : {ListenerOwner::Other, ListenerOwner::Unknown}) {
    for (const char* version : {"1.0.0", "0.9.0"}) {
      ScriptedWorld world;
      world.answering[8777] = compatible(version);
      world.owners[8777] = owner;
      world.launchedAnswers = compatible("1.0.0");
      EXPECT_EQ(pickPortAndStart(kTwoPorts, "1.0.0", world.ops()), 8778) << version;
      EXPECT_EQ(world.log, (Log{"probe 8777", "owner 8777", "probe 8778", "start 8778", "probe 8778", "owner 8778"}))
          << version;
    }
  }
}

// Another account's server took the port before the launched one could: its answers do not end
// the start wait, which goes on until the launched server gives up.
TEST(PickPortAndStart, AnotherUsersServerAnsweringDuringTheStartWaitIsNotTheLaunchedOne) {
  ScriptedWorld world;
  world.launchedAnswers = compatible("1.0.0");
  world.owners[8777] = ListenerOwner::Other;
  world.launchedRunsForChecks = 1;
  EXPECT_EQ(pickPortAndStart(candidatePorts(8777, 8777), "1.0.0", world.ops()), std::nullopt);
  EXPECT_EQ(world.log, (Log{"probe 8777", "start 8777", "probe 8777", "owner 8777", "running?", "sleep 250",
                            "probe 8777", "owner 8777", "running?", "abandon"}));
}

TEST(PickPortAndStart, AConfiguredPortIsTheOnlyOneTried) {
  ScriptedWorld world;
  world.answering[9000] = kForeign;
  EXPECT_EQ(pickPortAndStart(candidatePorts(9000, 9000), "1.0.0", world.ops()), std::nullopt);
  EXPECT_EQ(world.log, (Log{"probe 9000"}));
}

TEST(PickPortAndStart, QuittingStopsTheSelection) {
  {
    ScriptedWorld world;  // before the first candidate
    world.quittingFromCall = 1;
    EXPECT_EQ(pickPortAndStart(kTwoPorts, "1.0.0", world.ops()), std::nullopt);
    EXPECT_TRUE(world.log.empty());
  }
  {
    ScriptedWorld world;  // during a start wait: the launched server is given up, nothing more is tried
    world.quittingFromCall = 4;
    EXPECT_EQ(pickPortAndStart(kTwoPorts, "1.0.0", world.ops()), std::nullopt);
    EXPECT_EQ(world.log, (Log{"probe 8777", "start 8777", "probe 8777", "running?", "sleep 250", "probe 8777",
                              "running?", "sleep 250", "probe 8777", "running?", "abandon"}));
    EXPECT_FALSE(world.holdsLaunchedServer());
  }
}

// A selection made again (a Reload on the failure page) while the slot holds a server that an
// earlier one launched on 8777: that server is kept only when the outcome is it.
TEST(PickPortAndStart, AServerLaunchedEarlierIsStoppedUnlessTheOutcomeUsesIt) {
  const struct {
    const char* name;
    std::map<std::int64_t, ProbeResult> answering;
    std::map<std::int64_t, ListenerOwner> owners;
    std::optional<std::int64_t> chosen;
    Log log;
    std::optional<std::int64_t> held;
  } cases[] = {
      {"it answers as the shell's own: reused", {{8777, compatible("1.0.0")}}, {}, 8777,
       {"probe 8777", "owner 8777"}, 8777},
      {"its port is taken for another user's, a new one is launched on the next",
       {{8777, compatible("1.0.0")}}, {{8777, ListenerOwner::Other}}, 8778,
       {"probe 8777", "owner 8777", "probe 8778", "abandon", "start 8778", "probe 8778", "owner 8778"}, 8778},
      {"another server of the shell's version is found on the next port",
       {{8777, compatible("1.0.0")}, {8778, compatible("1.0.0")}}, {{8777, ListenerOwner::Other}}, 8778,
       {"probe 8777", "owner 8777", "probe 8778", "owner 8778", "abandon"}, std::nullopt},
      {"it no longer answers: replaced on its own port", {}, {}, 8777,
       {"probe 8777", "abandon", "start 8777", "probe 8777", "owner 8777"}, 8777},
      {"the failure page", {{8777, kForeign}, {8778, kForeign}}, {}, std::nullopt,
       {"probe 8777", "probe 8778", "abandon"}, std::nullopt},
  };
  for (const auto& c : cases) {
    ScriptedWorld world;
    world.answering = c.answering;
    world.owners = c.owners;
    world.launchedAnswers = compatible("1.0.0");
    world.holdEarlierLaunch(8777);
    EXPECT_EQ(pickPortAndStart(kTwoPorts, "1.0.0", world.ops()), c.chosen) << c.name;
    EXPECT_EQ(world.log, c.log) << c.name;
    EXPECT_EQ(world.heldPort(), c.held) << c.name;
  }
}

}  // namespace
}  // namespace lumvex
