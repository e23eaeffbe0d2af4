#pragma once

#include <chrono>
#include <cstddef>
#include <deque>

namespace lumvex {

// Why the page's web process ended, as WebKit tells it.
enum class PageProcessEnd { Crashed, ExceededMemoryLimit, EndedByShell };

// "crashed", "exceeded its memory limit", "ended by the shell": for the log.
const char* describe(PageProcessEnd end) noexcept;

// At most `limit` restarts within any `period`: a restart is granted while fewer than `limit`
// were granted in the `period` before it.
class RestartBudget {
 public:
  using Clock = std::chrono::steady_clock;

  RestartBudget(std::size_t limit, Clock::duration period) : limit_(limit), period_(period) {}

  // Grants a restart at `now` (and counts it), or refuses one.
  bool take(Clock::time_point now);

 private:
  std::size_t limit_;
  Clock::duration period_;
  std::deque<Clock::time_point> granted_;  // oldest first, none older than `period_`
};

// What the window does once the page's web process has ended.
enum class PageRecovery {
  Reload,       // the start page again (see StartPage::reload)
  FailurePage,  // the failure page (again)
  Nothing,      // the failure page's own process keeps ending: leave the window as it is
};

// Restarts of the page's web process: an end that the shell asked for (a reload of a page that
// does not answer) reloads at once; a crash or the memory limit reloads at most 3 times in 5
// minutes, then shows the failure page. A failure page whose process ends is shown again, within
// the same bound.
class PageRestarts {
 public:
  static constexpr std::size_t kLimit = 3;
  static constexpr auto kPeriod = std::chrono::minutes(5);

  PageRecovery ended(PageProcessEnd end, bool failurePageShown, RestartBudget::Clock::time_point now);

 private:
  RestartBudget budget_{kLimit, kPeriod};
};

}  // namespace lumvex
