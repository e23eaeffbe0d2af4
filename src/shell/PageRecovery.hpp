#pragma once

#include <chrono>
#include <cstddef>

#include "supervision/RestartBudget.hpp"

namespace lumvex {

// Why the page's web process ended, as WebKit tells it.
enum class PageProcessEnd { Crashed, ExceededMemoryLimit, EndedByShell };

// "crashed", "exceeded its memory limit", "ended by the shell": for the log.
const char* describe(PageProcessEnd end) noexcept;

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
  PageRecovery ended(PageProcessEnd end, bool failurePageShown, RestartBudget::TimePoint now);

 private:
  // The same bound as for the server's restarts; the page reloads without the pause.
  RestartBudget budget_;
};

}  // namespace lumvex
