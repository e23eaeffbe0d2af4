#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <vector>

#include "supervision/RestartBudget.hpp"

namespace lumvex {
namespace {

using namespace std::chrono_literals;

// The pause of each restart asked for at these offsets from a start, or nothing where the budget
// refuses it.
std::vector<std::optional<std::chrono::milliseconds>> pausesAt(const std::vector<std::chrono::milliseconds>& offsets,
                                                               RestartBudget& budget) {
  const RestartBudget::TimePoint start{std::chrono::hours(1)};
  std::vector<std::optional<std::chrono::milliseconds>> pauses;
  for (const auto offset : offsets) {
    const auto restart = budget.take(start + offset);
    pauses.push_back(restart ? std::optional(restart->pause) : std::nullopt);
  }
  return pauses;
}

TEST(RestartBudget, AtMostThreeRestartsInFiveMinutesWithAGrowingPause) {
  using Pauses = std::vector<std::optional<std::chrono::milliseconds>>;
  const struct {
    const char* name;
    std::vector<std::chrono::milliseconds> offsets;
    Pauses expected;
  } cases[] = {
      {"a crash loop: three restarts, then none", {0ms, 2s, 5s, 9s, 4min}, {500ms, 1s, 2s, std::nullopt, std::nullopt}},
      {"the first restart's five minutes are over: one more, after the longest pause",
       {0ms, 1min, 2min, 5min}, {500ms, 1s, 2s, 2s}},
      {"just short of five minutes still counts", {0ms, 1min, 2min, 5min - 1ms}, {500ms, 1s, 2s, std::nullopt}},
      {"rare ends: each one the first in its window", {0ms, 6min, 12min}, {500ms, 500ms, 500ms}},
      {"refused ends are not counted", {0ms, 1s, 2s, 3s, 3min, 5min}, {500ms, 1s, 2s, std::nullopt, std::nullopt, 2s}},
  };
  for (const auto& c : cases) {
    RestartBudget budget;
    EXPECT_EQ(pausesAt(c.offsets, budget), c.expected) << c.name;
  }
}

TEST(RestartBudget, NumbersTheRestartsAndResetStartsAfresh) {
  RestartBudget budget;
  const RestartBudget::TimePoint now{std::chrono::hours(1)};
  EXPECT_EQ(budget.take(now)->number, 1);
  EXPECT_EQ(budget.take(now)->number, 2);
  EXPECT_EQ(budget.take(now)->number, 3);
  EXPECT_FALSE(budget.take(now));
  budget.reset();  // the user's own Reload on the failure page
  const auto first = budget.take(now);
  ASSERT_TRUE(first);
  EXPECT_EQ(first->number, 1);
  EXPECT_EQ(first->pause, 500ms);
}

}  // namespace
}  // namespace lumvex
