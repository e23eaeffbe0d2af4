#pragma once

#include <chrono>
#include <deque>
#include <optional>

namespace lumvex {

namespace restartbudget {
inline constexpr int kMaxRestarts = 3;
inline constexpr std::chrono::minutes kWindow{5};
inline constexpr std::chrono::milliseconds kFirstPause{500};  // doubled for each restart in the window
}  // namespace restartbudget

// How often a server that ended while the shell runs is started again: at most
// restartbudget::kMaxRestarts times within any restartbudget::kWindow, each after a pause that
// doubles with every restart still inside the window (0.5 s, 1 s, 2 s). Time comes from the caller.
class RestartBudget {
 public:
  using TimePoint = std::chrono::steady_clock::time_point;

  struct Restart {
    int number;                       // 1 for the first restart inside the window
    std::chrono::milliseconds pause;  // before the restart
  };

  // A restart at `now`, counted against the budget; nothing when the budget is used up (the
  // failure page instead).
  std::optional<Restart> take(TimePoint now);
  // The user's own fresh start: the restarts before it no longer count.
  void reset() { restarts_.clear(); }

 private:
  std::deque<TimePoint> restarts_;
};

}  // namespace lumvex
