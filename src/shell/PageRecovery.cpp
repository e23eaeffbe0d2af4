#include "shell/PageRecovery.hpp"

namespace lumvex {

const char* describe(PageProcessEnd end) noexcept {
  switch (end) {
    case PageProcessEnd::Crashed:
      return "crashed";
    case PageProcessEnd::ExceededMemoryLimit:
      return "exceeded its memory limit";
    case PageProcessEnd::EndedByShell:
      return "ended by the shell";
  }
  return "ended";
}

bool RestartBudget::take(Clock::time_point now) {
  while (!granted_.empty() && now - granted_.front() >= period_) granted_.pop_front();
  if (granted_.size() >= limit_) return false;
  granted_.push_back(now);
  return true;
}

PageRecovery PageRestarts::ended(PageProcessEnd end, bool failurePageShown, RestartBudget::Clock::time_point now) {
  // The shell's own end of a page that did not answer is the user's reload, not a fault.
  if (end == PageProcessEnd::EndedByShell) return PageRecovery::Reload;
  if (budget_.take(now)) return failurePageShown ? PageRecovery::FailurePage : PageRecovery::Reload;
  return failurePageShown ? PageRecovery::Nothing : PageRecovery::FailurePage;
}

}  // namespace lumvex
