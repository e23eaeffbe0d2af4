#include "desktop/Notifications.hpp"

// Pending: libnotify.
namespace lumvex {
struct Notifier::State {};
Notifier::Notifier(std::function<void()>, std::function<void(const std::string&, const std::string&)>) {}
Notifier::~Notifier() = default;
void Notifier::notify(const std::string&, const std::string&) {}
}  // namespace lumvex
