#include <gtest/gtest.h>

#include <chrono>
#include <vector>

#include "shell/AppearanceRequests.hpp"
#include "shell/KeyDecision.hpp"
#include "shell/PageRecovery.hpp"

namespace lumvex {
namespace {

using namespace std::chrono_literals;
const RestartBudget::TimePoint t0{};

TEST(RestartBudget, GrantsTheLimitWithinAPeriodAndMoreOnceTheOldestHasAgedOut) {
  RestartBudget budget;
  EXPECT_TRUE(budget.take(t0).has_value());
  EXPECT_TRUE(budget.take(t0 + 1min).has_value());
  EXPECT_TRUE(budget.take(t0 + 2min).has_value());
  EXPECT_FALSE(budget.take(t0 + 4min).has_value());
  EXPECT_FALSE(budget.take(t0 + 5min - 1ms).has_value());  // the first still counts, refusals count nothing
  EXPECT_TRUE(budget.take(t0 + 5min).has_value());         // the first has aged out
  EXPECT_FALSE(budget.take(t0 + 5min + 1ms).has_value());
  EXPECT_TRUE(budget.take(t0 + 6min).has_value());  // the second has
}

TEST(PageRestarts, CrashesReloadUpToTheBoundThenShowTheFailurePage) {
  PageRestarts restarts;
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(restarts.ended(PageProcessEnd::Crashed, false, t0 + i * 1s), PageRecovery::Reload) << i;
  }
  EXPECT_EQ(restarts.ended(PageProcessEnd::ExceededMemoryLimit, false, t0 + 4s), PageRecovery::FailurePage);
  // The failure page's own process ending again, still within the bound: left as it is.
  EXPECT_EQ(restarts.ended(PageProcessEnd::Crashed, true, t0 + 5s), PageRecovery::Nothing);
  // Five minutes after the first, a crash of the failure page shows it again.
  EXPECT_EQ(restarts.ended(PageProcessEnd::Crashed, true, t0 + 5min), PageRecovery::FailurePage);
}

TEST(PageRestarts, TheShellsOwnEndsReloadAndAreNotCounted) {
  PageRestarts restarts;
  for (int i = 0; i < 10; ++i) {
    EXPECT_EQ(restarts.ended(PageProcessEnd::EndedByShell, i % 2 == 0, t0), PageRecovery::Reload) << i;
  }
  for (int i = 0; i < 3; ++i) EXPECT_EQ(restarts.ended(PageProcessEnd::Crashed, false, t0), PageRecovery::Reload);
  EXPECT_EQ(restarts.ended(PageProcessEnd::Crashed, false, t0), PageRecovery::FailurePage);
  EXPECT_EQ(restarts.ended(PageProcessEnd::EndedByShell, true, t0), PageRecovery::Reload);
}

TEST(KeyDecision, OnlyAnAnsweringPageGetsKeysFirst) {
  EXPECT_EQ(keyOrder(PageProcess::Running), KeyOrder::PageFirst);
  EXPECT_EQ(keyOrder(PageProcess::Unresponsive), KeyOrder::ShellFirst);
  EXPECT_EQ(keyOrder(PageProcess::Gone), KeyOrder::ShellFirst);
}

TEST(KeyDecision, Reload) {
  struct Case {
    PageProcess page;
    bool focusInPage;
    bool failurePage;
    ReloadAction expected;
  };
  const Case cases[] = {
      {PageProcess::Running, true, false, ReloadAction::PageOwn},
      {PageProcess::Running, false, false, ReloadAction::StartPage},
      {PageProcess::Running, true, true, ReloadAction::StartPage},
      // A page that does not answer cannot reload itself, from the page or the menu.
      {PageProcess::Unresponsive, true, false, ReloadAction::EndPageProcess},
      {PageProcess::Unresponsive, false, true, ReloadAction::EndPageProcess},
      // Nothing left to reload: the start page.
      {PageProcess::Gone, true, false, ReloadAction::StartPage},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(reloadAction(c.page, c.focusInPage, c.failurePage), c.expected)
        << static_cast<int>(c.page) << " focus " << c.focusInPage << " failure page " << c.failurePage;
  }
}

// What AppearanceRequests applies for `turns`: each inner list is asked for within one turn of
// the main loop, whose end applies what is pending (when something asked for it).
std::vector<Appearance> applied(const std::vector<std::vector<Appearance>>& turns, int* schedules = nullptr) {
  AppearanceRequests requests;
  std::vector<Appearance> out;
  for (const auto& turn : turns) {
    for (const Appearance a : turn) {
      if (requests.request(a) && schedules) ++*schedules;
    }
    if (const auto wanted = requests.take()) out.push_back(*wanted);
  }
  return out;
}

TEST(AppearanceRequests, TheLastOneAskedForIsAppliedOnceAndOnlyWhenItChangesSomething) {
  using A = Appearance;
  struct Case {
    std::vector<std::vector<A>> turns;
    std::vector<A> expected;
  };
  const Case cases[] = {
      {{{A::Dark}}, {A::Dark}},
      {{{A::Dark, A::Light, A::Dark, A::Light}}, {A::Light}},
      // Back where it started within one turn: nothing to do.
      {{{A::Dark, A::FollowDesktop}}, {}},
      {{{A::FollowDesktop}}, {}},
      // Asked for again what is applied already (a page answering its own change).
      {{{A::Dark}, {A::Dark}, {A::Dark, A::Dark}}, {A::Dark}},
      {{{A::Dark}, {A::Light}, {A::FollowDesktop}}, {A::Dark, A::Light, A::FollowDesktop}},
      {{{A::Light, A::Dark}, {}, {A::Light}}, {A::Dark, A::Light}},
  };
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    EXPECT_EQ(applied(cases[i].turns), cases[i].expected) << "case " << i;
  }
}

TEST(AppearanceRequests, AFloodSchedulesOneApply) {
  std::vector<Appearance> flood;
  for (int i = 0; i < 2000; ++i) flood.push_back(i % 2 ? Appearance::Dark : Appearance::Light);
  int schedules = 0;
  EXPECT_EQ(applied({flood, {Appearance::Light}}, &schedules), (std::vector{Appearance::Dark, Appearance::Light}));
  EXPECT_EQ(schedules, 2);
}

}  // namespace
}  // namespace lumvex
