#include "desktop/HotKey.hpp"

// Pending: keybinder.
namespace lumvex {
struct GlobalHotKey::Binding {};
GlobalHotKey::GlobalHotKey(std::function<void()>) : state_(HotKeyRegistrar{}) {}
GlobalHotKey::~GlobalHotKey() = default;
void GlobalHotKey::setHotKey(bool) {}
}  // namespace lumvex
