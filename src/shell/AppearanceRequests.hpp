#pragma once

#include <optional>

#include "bridge/ScriptMessage.hpp"

namespace lumvex {

// The page's appearance requests, coalesced: only the last one asked for counts, and it is
// applied once, from the main loop, and only when it differs from what is applied. Until the
// first is applied the window follows the desktop.
class AppearanceRequests {
 public:
  // Records `wanted`; true when no apply is pending yet, so the caller must schedule one.
  bool request(Appearance wanted) noexcept;
  // The appearance to apply now, if any; it counts as applied from here on.
  std::optional<Appearance> take() noexcept;

 private:
  Appearance applied_ = Appearance::FollowDesktop;
  std::optional<Appearance> pending_;
};

}  // namespace lumvex
