/*
 * Holds the newest wanted value until take() compares it with the applied one.
 */
#include "shell/AppearanceRequests.hpp"

namespace lumvex {

bool AppearanceRequests::request(Appearance wanted) noexcept {
  const bool first = !pending_;
  pending_ = wanted;
  return first;
}

std::optional<Appearance> AppearanceRequests::take() noexcept {
  const auto wanted = pending_;
  pending_.reset();
  // Dark, then FollowDesktop before the first take(), gives nullopt, because applied_ starts as
  // FollowDesktop.
  if (!wanted || *wanted == applied_) return std::nullopt;
  applied_ = *wanted;
  return wanted;
}

}  // namespace lumvex
