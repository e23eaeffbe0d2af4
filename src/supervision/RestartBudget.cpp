#include "supervision/RestartBudget.hpp"

namespace lumvex {

std::optional<RestartBudget::Restart> RestartBudget::take(TimePoint now) {
  while (!restarts_.empty() && now - restarts_.front() >= restartbudget::kWindow) restarts_.pop_front();
  if (restarts_.size() >= static_cast<std::size_t>(restartbudget::kMaxRestarts)) return std::nullopt;
  const int earlier = static_cast<int>(restarts_.size());
  restarts_.push_back(now);
  return Restart{earlier + 1, restartbudget::kFirstPause * (1 << earlier)};
}

}  // namespace lumvex
