#pragma once

#include <mutex>
#include <optional>
#include <utility>

namespace lumvex {

// A value that one thread hands to another: the receiver takes it when it is ready for it,
// whether it comes before or after that moment.
template <typename T>
class Handoff {
 public:
  void put(T value) {
    const std::lock_guard lock(mutex_);
    value_ = std::move(value);
  }

  // The value put and not yet taken, if there is one.
  std::optional<T> take() {
    const std::lock_guard lock(mutex_);
    return std::exchange(value_, std::nullopt);
  }

 private:
  std::mutex mutex_;
  std::optional<T> value_;
};

}  // namespace lumvex
