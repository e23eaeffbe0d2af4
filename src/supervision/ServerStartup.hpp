#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "common/Environment.hpp"
#include "supervision/ServerProcess.hpp"

namespace lumvex {

// What the shell's port selection works from; read only once made.
struct ServerStartup {
  std::filesystem::path script;         // the bundled server
  std::filesystem::path dataDir;        // where the server's log goes
  Environment environment;              // the shell's, which the server inherits
  std::optional<std::int64_t> envPort;  // LUMVEX_PORT: the only candidate when set
  std::int64_t basePort = 0;
  std::string appVersion;
};

// Port selection with the real operations: probes and control requests on loopback, the
// listener's owner from the kernel, launches of the bundled server through `server`, and start
// wait pauses that end as soon as the launched server listens. Blocks until it has an outcome:
// the chosen port, or nothing when the failure page must be shown (or the shell is quitting).
std::optional<std::int64_t> selectPortAndStartServer(const ServerStartup& startup, ServerSlot& server);

// Runs `selectPortAndStartServer` on a background thread of its own. The thread owns everything
// it touches, so it may outlive a quit; it stops at its next step once the shell is quitting.
// Unless the shell is quitting by then, `chosen` runs on that thread with the outcome, to hand it
// to the main loop.
void startPortSelection(std::shared_ptr<const ServerStartup> startup, std::shared_ptr<ServerSlot> server,
                        std::function<void(std::optional<std::int64_t>)> chosen);

}  // namespace lumvex
