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

PageRecovery PageRestarts::ended(PageProcessEnd end, bool failurePageShown, RestartBudget::TimePoint now) {
  // The shell's own end of a page that did not answer is the user's reload, not a fault.
  if (end == PageProcessEnd::EndedByShell) return PageRecovery::Reload;
  if (budget_.take(now).has_value()) return failurePageShown ? PageRecovery::FailurePage : PageRecovery::Reload;
  return failurePageShown ? PageRecovery::Nothing : PageRecovery::FailurePage;
}

}  // namespace lumvex
