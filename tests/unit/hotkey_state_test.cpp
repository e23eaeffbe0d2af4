/*
 * Sends on and off messages to a HotKeyState and checks which registrar calls it makes and in what
 * order. The state reaches the platform through the callbacks of a HotKeyRegistrar, and a Recorder
 * supplies callbacks that log each call and keep a count of live registrations. A table covers one
 * message from each starting state, and separate tests follow longer sequences, including
 * registrations that fail at once or are reported failed afterwards.
 */
#include "desktop/HotKeyState.hpp"

#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <vector>

namespace lumvex {
namespace {

// Records what the state machine asks of the platform, and how many registrations are live.
struct Recorder {
  std::vector<std::string> calls;
  int liveRegistrations = 0;
  bool registrationSucceeds = true;

  // The callbacks capture this, so the Recorder must outlive the state built from them and must
  // not be copied or moved meanwhile.
  HotKeyRegistrar registrar() {
    return HotKeyRegistrar{
        [this] { calls.emplace_back("install"); },
        [this] {
          calls.emplace_back("register");
          if (registrationSucceeds) ++liveRegistrations;
          return registrationSucceeds;
        },
        [this] {
          calls.emplace_back("unregister");
          // Has no floor, so an unregister without a registration shows up as -1 where a test
          // expects 0.
          --liveRegistrations;
        },
    };
  }
};

using Calls = std::vector<std::string>;

struct Transition {
  const char* name;
  std::vector<bool> before;  // messages that lead to the starting state
  bool message;
  Calls expectedCalls;
  bool registeredAfter;
  bool handlerInstalledAfter;
};

void PrintTo(const Transition& t, std::ostream* os) { *os << t.name; }

class HotKeyTransition : public testing::TestWithParam<Transition> {};

TEST_P(HotKeyTransition, MakesExactlyTheRegistrarCallsOfItsRow) {
  const Transition& t = GetParam();
  Recorder recorder;
  HotKeyState state(recorder.registrar());
  for (const bool on : t.before) state.setHotKey(on);
  // Only the log is cleared, the live count carries over: for OnOff the count is 1 here, the
  // message logs "unregister" alone, and the count drops to 0.
  recorder.calls.clear();

  state.setHotKey(t.message);

  EXPECT_EQ(recorder.calls, t.expectedCalls);
  EXPECT_EQ(state.registered(), t.registeredAfter);
  EXPECT_EQ(state.handlerInstalled(), t.handlerInstalledAfter);
  EXPECT_EQ(recorder.liveRegistrations, t.registeredAfter ? 1 : 0);
}

// Three starting states (never on, on, off with the handler installed) times two messages. A row's
// name becomes part of the test's name, so it must be unique and made of letters, digits or
// underscores.
INSTANTIATE_TEST_SUITE_P(
    StateTable, HotKeyTransition,
    testing::Values(
        Transition{"StartOn", {}, true, {"install", "register"}, true, true},
        Transition{"StartOff", {}, false, {}, false, false},
        Transition{"OnOn", {true}, true, {"unregister", "register"}, true, true},
        Transition{"OnOff", {true}, false, {"unregister"}, false, true},
        Transition{"OffInstalledOn", {true, false}, true, {"register"}, true, true},
        Transition{"OffInstalledOff", {true, false}, false, {}, false, true}),
    [](const testing::TestParamInfo<Transition>& caseInfo) { return std::string(caseInfo.param.name); });

TEST(HotKeyState, OnOffOnInstallsTheHandlerOnceAndRegistersAfresh) {
  Recorder recorder;
  HotKeyState state(recorder.registrar());
  state.setHotKey(true);
  state.setHotKey(false);
  state.setHotKey(true);
  EXPECT_EQ(recorder.calls, (Calls{"install", "register", "unregister", "register"}));
  EXPECT_EQ(recorder.liveRegistrations, 1);
}

TEST(HotKeyState, RepeatedOnNeverHoldsTwoRegistrations) {
  Recorder recorder;
  HotKeyState state(recorder.registrar());
  for (int i = 0; i < 5; ++i) {
    state.setHotKey(true);
    EXPECT_EQ(recorder.liveRegistrations, 1);
  }
  EXPECT_EQ(recorder.calls, (Calls{"install", "register", "unregister", "register", "unregister", "register",
                                   "unregister", "register", "unregister", "register"}));
}

// A registration the platform refused (combination held elsewhere, no X11 display) is not
// removed later, and the next "on" simply tries again.
TEST(HotKeyState, FailedRegistrationLeavesNothingToRemove) {
  Recorder recorder;
  recorder.registrationSucceeds = false;
  HotKeyState state(recorder.registrar());

  state.setHotKey(true);
  EXPECT_FALSE(state.registered());
  EXPECT_TRUE(state.handlerInstalled());
  state.setHotKey(false);
  state.setHotKey(true);
  // "install" appears once: the handler stays installed although the registration after it failed.
  EXPECT_EQ(recorder.calls, (Calls{"install", "register", "register"}));

  recorder.registrationSucceeds = true;
  state.setHotKey(true);
  state.setHotKey(false);
  EXPECT_EQ(recorder.calls, (Calls{"install", "register", "register", "register", "unregister"}));
  EXPECT_EQ(recorder.liveRegistrations, 0);
}

// A portal's refusal arrives after the registration returned: from then on the state is that of a
// failed registration.
TEST(HotKeyState, RegistrationFoundFailedLaterLeavesNothingToRemove) {
  Recorder recorder;
  HotKeyState state(recorder.registrar());
  state.setHotKey(true);
  state.registrationFailed();
  EXPECT_FALSE(state.registered());
  state.setHotKey(false);
  state.setHotKey(true);
  // The recorder's own count is 2 here, because its register callback returned true both times and
  // the late failure triggers no unregister; the test therefore relies on the log and
  // registered().
  EXPECT_EQ(recorder.calls, (Calls{"install", "register", "register"}));
  EXPECT_TRUE(state.registered());
}

}  // namespace
}  // namespace lumvex
