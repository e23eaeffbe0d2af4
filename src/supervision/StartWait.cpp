#include "supervision/StartWait.hpp"

#include <algorithm>
#include <thread>

#include "supervision/ListenerOwner.hpp"

namespace lumvex {
namespace {

// How often a pause looks for the launched server's listening socket.
constexpr auto kListenCheck = std::chrono::milliseconds(10);

}  // namespace

bool loopbackListening(std::int64_t port) {
  const auto listeners = listenersOnPort(port);
  return listeners && std::any_of(listeners->begin(), listeners->end(), [&](const TcpListener& listener) {
           return reachedFromIPv4Loopback(listener, *listeners);
         });
}

void startWaitPause(std::int64_t port, std::chrono::milliseconds pause) {
  using Clock = std::chrono::steady_clock;
  if (loopbackListening(port)) {
    std::this_thread::sleep_for(pause);
    return;
  }
  const auto deadline = Clock::now() + pause;
  for (auto now = Clock::now(); now < deadline; now = Clock::now()) {
    std::this_thread::sleep_for(std::min<Clock::duration>(kListenCheck, deadline - now));
    if (loopbackListening(port)) return;
  }
}

}  // namespace lumvex
