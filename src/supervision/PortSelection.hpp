#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "common/Endpoint.hpp"
#include "supervision/ControlRequests.hpp"
#include "supervision/ListenerOwner.hpp"

namespace lumvex {

namespace portselection {
inline constexpr int kStartWaitProbes = 40;
inline constexpr std::chrono::milliseconds kStartWaitPause{250};
}  // namespace portselection

// The ports to try: only envPort when it is set, else endpoint::kPortCount ports from basePort up.
std::vector<std::int64_t> candidatePorts(std::optional<std::int64_t> envPort, std::int64_t basePort);

// What port selection does at each step; the controller wires the real operations in,
// tests can wire in their own.
struct PortSelectionOps {
  std::function<ProbeResult(std::int64_t)> probe;
  std::function<void(std::int64_t)> quitServer;
  // Who owns the socket listening on the loopback port; asked only of a port where a Lumvex
  // server answered.
  std::function<ListenerOwner(std::int64_t)> listenerOwner;
  std::function<bool(std::int64_t)> startServer;
  std::function<bool()> serverRunning;  // the slot holds a process that still runs
  std::function<void()> abandonServer;  // SIGTERM the held process if it runs, clear the slot
  // The port that the slot's process was launched for, when the slot holds one (from this
  // selection or an earlier one: a Reload on the failure page selects again).
  std::function<std::optional<std::int64_t>()> heldServerPort;
  std::function<void(std::chrono::milliseconds)> sleep;
  std::function<bool()> quitting;       // the shell is quitting: stop at the next step
};

// Walks the candidates: reuses a server of the same version, asks another version to quit and
// starts its own, skips foreign servers, starts its own where nothing answers and waits for it.
// A Lumvex server is the shell's only when its listening socket is this user's: one of another
// account (or whose owner cannot be told) is skipped like a foreign server, never reused nor
// asked to quit, and never taken for the shell's own during a start wait.
// A server that the shell launched and that the outcome does not use (it is on another port, or
// the failure page is shown) is abandoned at once, and so is a held one before another launch.
// A launched server that ends during its start wait, or whose port another program answers on
// by the end of it, gives way to the next candidate. One that still runs at the end of its start
// wait with nothing listening on its port is stuck before it listens (a hung interpreter or
// script): it is given up and no other port is tried, since every launch would hang the same way.
// Returns the chosen port, or nothing when the failure page must be shown (candidates used up,
// a launch refused or stuck, or the shell quitting).
std::optional<std::int64_t> pickPortAndStart(const std::vector<std::int64_t>& candidates,
                                             const std::string& appVersion, const PortSelectionOps& ops);

}  // namespace lumvex
