#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "common/Environment.hpp"
#include "supervision/ServerProcess.hpp"

namespace lumvex {

namespace serverlaunch {
inline constexpr const char* kLauncher = "/usr/bin/env";
inline constexpr const char* kInterpreter = "python3";
inline constexpr const char* kNoBrowserFlag = "--no-browser";
inline constexpr const char* kFixedPath = "/opt/homebrew/bin:/usr/local/bin:/usr/bin:/bin:/usr/sbin:/sbin";
inline constexpr const char* kScriptName = "lumvex.py";
// Names the server's descriptor of the shell's lifeline (see ServerSlot).
inline constexpr const char* kLifelineVariable = "LUMVEX_LIFELINE_FD";
}  // namespace serverlaunch

// argv[1..] of the launcher: "python3", the script path (one argument, whatever it holds),
// "--no-browser".
std::vector<std::string> serverArguments(const std::filesystem::path& script);

// The shell's environment with PATH fixed, LUMVEX_PORT set to the port in decimal,
// PYTHONUNBUFFERED set to "1" and LUMVEX_LIFELINE_FD naming the server's lifeline descriptor
// (removed when there is no lifeline); every other variable unchanged.
Environment serverEnvironment(Environment shellEnvironment, std::int64_t port, bool lifeline);

// Launches the bundled server for one port. A missing script returns false at once without
// touching the log or the slot. Otherwise the log is prepared (its descriptor, or the null
// device, becomes stdout and stderr) and the launch runs through the slot, which holds the
// process after a successful launch and nothing after a failed one, and gives it its lifeline.
bool startServer(std::int64_t port, const std::filesystem::path& script, const std::filesystem::path& dataDir,
                 const Environment& shellEnvironment, ServerSlot& server);

}  // namespace lumvex
