#include "supervision/PortSelection.hpp"

#include <glib.h>

#include <algorithm>

namespace lumvex {

std::vector<std::int64_t> candidatePorts(std::optional<std::int64_t> envPort, std::int64_t basePort) {
  // A given envPort is the sole candidate, so no neighbouring port is tried after it fails.
  if (envPort) return {*envPort};
  std::vector<std::int64_t> ports;
  ports.reserve(endpoint::kPortCount);
  for (int offset = 0; offset < endpoint::kPortCount; ++offset) ports.push_back(basePort + offset);
  return ports;
}

namespace {

// Stuck: the launched process still ran at the end of its start wait and nothing listened on its
// port. The port is not at fault then (a taken port makes the server exit, a squatter answers):
// the interpreter or the script is, and the next port would fare no better.
enum class StartOutcome { Ready, TryNext, Refused, Stuck };

// Unknown counts as not own, so a port whose owner cannot be found is not accepted.
bool ownListener(std::int64_t port, const PortSelectionOps& ops) {
  return ops.listenerOwner(port) == ListenerOwner::Own;
}

// Launches the server on `port` and waits for it to answer as the shell's own version.
StartOutcome startOn(std::int64_t port, const std::string& appVersion, const PortSelectionOps& ops) {
  if (!ops.startServer(port)) {
    g_debug("port selection: the server launch for port %" G_GINT64_FORMAT " was refused", port);
    return StartOutcome::Refused;
  }
  int attempt = 0;
  bool ended = false;
  ProbeResult last;
  for (; attempt < portselection::kStartWaitProbes; ++attempt) {
    // The first probe comes right after the launch, before any pause.
    last = ops.probe(port);
    if (isSameVersion(last, appVersion) && ownListener(port, ops)) return StartOutcome::Ready;
    ended = !ops.serverRunning();
    if (ended || ops.quitting()) break;
    ops.sleep(portselection::kStartWaitPause);
  }
  const int probes = std::min(attempt + 1, portselection::kStartWaitProbes);
  ops.abandonServer();
  if (attempt == portselection::kStartWaitProbes && !last.listening) {
    g_debug("port selection: the server launched for port %" G_GINT64_FORMAT
            " still runs but nothing listens there after %d probes: its interpreter or script is stuck, no "
            "other port is tried",
            port, probes);
    return StartOutcome::Stuck;
  }
  g_debug("port selection: the server launched for port %" G_GINT64_FORMAT " did not answer (%d probes, %s), given up",
          port, probes, ended ? "it ended" : last.listening ? "another program answers there" : "the shell is quitting");
  return StartOutcome::TryNext;
}

// Stops a server that this shell launched unless it is the one on `chosen`: nothing else would
// stop it before the shell ends.
void abandonUnused(std::optional<std::int64_t> chosen, const PortSelectionOps& ops) {
  const std::optional<std::int64_t> held = ops.heldServerPort();
  if (!held || held == chosen) return;
  g_debug("port selection: the server launched for port %" G_GINT64_FORMAT " is not used, stopped", *held);
  ops.abandonServer();
}

std::optional<std::int64_t> selectPort(const std::vector<std::int64_t>& candidates, const std::string& appVersion,
                                       const PortSelectionOps& ops) {
  for (const std::int64_t port : candidates) {
    if (ops.quitting()) {
      g_debug("port selection: stopped, the shell is quitting");
      return std::nullopt;
    }
    const ProbeResult found = ops.probe(port);
    if (found.lumvex && !ownListener(port, ops)) {
      g_debug("port selection: port %" G_GINT64_FORMAT " answers as Lumvex for another user, skipped", port);
      continue;
    }
    if (isSameVersion(found, appVersion)) return port;
    if (found.lumvex) {
      ops.quitServer(port);  // another version: ask it to go, then start our own here
    } else if (found.listening) {
      continue;  // a foreign server holds the port
    }
    abandonUnused(std::nullopt, ops);  // the launch would take the slot's place
    switch (startOn(port, appVersion, ops)) {
      case StartOutcome::Ready:
        return port;
      case StartOutcome::Refused:
      case StartOutcome::Stuck:
        return std::nullopt;
      case StartOutcome::TryNext:
        break;
    }
  }
  g_debug("port selection: no candidate port is left (%zu tried)", candidates.size());
  return std::nullopt;
}

}  // namespace

std::optional<std::int64_t> pickPortAndStart(const std::vector<std::int64_t>& candidates,
                                             const std::string& appVersion, const PortSelectionOps& ops) {
  const std::optional<std::int64_t> chosen = selectPort(candidates, appVersion, ops);
  // At a quit the slot stops its server itself.
  if (!ops.quitting()) abandonUnused(chosen, ops);
  return chosen;
}

}  // namespace lumvex
