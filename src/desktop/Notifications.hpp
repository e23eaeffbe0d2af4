#pragma once

#include <cstddef>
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
  // notification service is on the bus, it refuses the notification or too many wait for it.
  Notifier(std::function<void(const std::string& activationToken)> showWindow,
           std::function<void(const std::string&, const std::string&)> fallback);
  ~Notifier();
  Notifier(const Notifier&) = delete;
  Notifier& operator=(const Notifier&) = delete;

  // One new notification (never replacing another): title, text as body, the default sound.
  // When kMaxPending notifications are already waiting for the service, it falls back at once,
  // so ahead of those of them that fall back later; apart from that, fallbacks come in the
  // order notified.
  void notify(const std::string& title, const std::string& text);

  // Notifications handed to the notification thread and not yet shown or fallen back, across
  // the process. A service that answers shows one in milliseconds, so only a service that takes
  // the call and never answers fills this: each then waits libnotify's 25 s, and everything
  // behind it waits in turn. The bound is minutes of such a backlog, well above the few a page
  // sends at once, and each one waiting holds only its title and text (both bounded by the
  // bridge); a notification past it would show even later, so it is shown in the page at once.
  static constexpr std::size_t kMaxPending = 16;

  // Shown notifications kept, the most recent ones, so that a click on one still brings the
  // window forward. Each costs a kilobyte or two and a handler on libnotify's connection to the
  // service that runs for every signal the service sends; a service that never closes them
  // (a desktop that lists them until the user dismisses them) would otherwise grow this all
  // day. A user clicks one of the latest; a click on an older one does nothing. Letting one go
  // leaves it on the desktop.
  static constexpr std::size_t kMaxShownKept = 64;

  // How many shown notifications the process keeps now (any thread; for tests).
  static std::size_t shownKept();

 private:
  struct State;
  std::shared_ptr<State> state_;
};

}  // namespace lumvex
