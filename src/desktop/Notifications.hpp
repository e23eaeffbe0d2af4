#pragma once

#include <functional>
#include <memory>
#include <string>

namespace lumvex {

// Native desktop notifications over the session bus, with the in-page fallback. Main thread
// only; `notify` returns at once and never blocks the main thread, also when the bus is slow.
class Notifier {
 public:
  // `showWindow` runs on the main thread when the user clicks a notification, with the
  // activation token that the notification service handed over for the click (empty when it
  // gave none); `fallback` runs on the main thread with the same title and text when no
  // notification service is on the bus or it refuses the notification.
  Notifier(std::function<void(const std::string& activationToken)> showWindow,
           std::function<void(const std::string&, const std::string&)> fallback);
  ~Notifier();
  Notifier(const Notifier&) = delete;
  Notifier& operator=(const Notifier&) = delete;

  // One new notification (never replacing another): title, text as body, the default sound.
  void notify(const std::string& title, const std::string& text);

 private:
  struct State;
  std::shared_ptr<State> state_;
};

}  // namespace lumvex
