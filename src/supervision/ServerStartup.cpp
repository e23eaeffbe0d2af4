#include "supervision/ServerStartup.hpp"

#include <thread>
#include <utility>

#include "supervision/ControlRequests.hpp"
#include "supervision/ListenerOwner.hpp"
#include "supervision/PortSelection.hpp"
#include "supervision/ServerLaunch.hpp"
#include "supervision/StartWait.hpp"

namespace lumvex {

std::optional<std::int64_t> selectPortAndStartServer(const ServerStartup& startup, ServerSlot& server) {
  std::int64_t launchedPort = 0;  // where the start wait looks for the server's socket
  const PortSelectionOps ops{
      .probe = [](std::int64_t port) { return probe(port); },
      // The key is read for each quit: a server started meanwhile may have made it.
      .quitServer = [&startup](std::int64_t port) { quitServer(port, readQuitKey(startup.dataDir)); },
      .listenerOwner = [](std::int64_t port) { return loopbackListenerOwner(port); },
      .startServer =
          [&](std::int64_t port) {
            launchedPort = port;
            return startServer(port, startup.script, startup.dataDir, startup.environment, server);
          },
      .serverRunning = [&] { return server.holdsRunningServer(); },
      .abandonServer = [&] { server.abandon(); },
      .heldServerPort = [&] { return server.heldPort(); },
      .sleep = [&](std::chrono::milliseconds pause) { startWaitPause(launchedPort, pause); },
      .quitting = [&] { return server.quitting(); },
  };
  return pickPortAndStart(candidatePorts(startup.envPort, startup.basePort), startup.appVersion, ops);
}

void startPortSelection(std::shared_ptr<const ServerStartup> startup, std::shared_ptr<ServerSlot> server,
                        std::function<void(std::optional<std::int64_t>)> chosen) {
  std::thread([startup = std::move(startup), server = std::move(server), chosen = std::move(chosen)] {
    const auto outcome = selectPortAndStartServer(*startup, *server);
    if (server->quitting()) return;
    chosen(outcome);
  }).detach();
}

}  // namespace lumvex
