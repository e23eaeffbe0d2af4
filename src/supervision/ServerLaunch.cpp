#include "supervision/ServerLaunch.hpp"

#include <string>
#include <system_error>

#include <glib.h>

#include "supervision/ServerLog.hpp"

namespace lumvex {

std::vector<std::string> serverArguments(const std::filesystem::path& script) {
  return {serverlaunch::kInterpreter, script.string(), serverlaunch::kNoBrowserFlag};
}

Environment serverEnvironment(Environment shellEnvironment, std::int64_t port, bool lifeline) {
  shellEnvironment["PATH"] = serverlaunch::kFixedPath;
  shellEnvironment["LUMVEX_PORT"] = std::to_string(port);
  shellEnvironment["PYTHONUNBUFFERED"] = "1";
  if (lifeline) {
    shellEnvironment[serverlaunch::kLifelineVariable] = std::to_string(serverprocess::kLifelineFd);
  } else {
    // One inherited from whoever started the shell would name a descriptor the server lacks.
    shellEnvironment.erase(serverlaunch::kLifelineVariable);
  }
  return shellEnvironment;
}

bool startServer(std::int64_t port, const std::filesystem::path& script, const std::filesystem::path& dataDir,
                 const Environment& shellEnvironment, ServerSlot& server) {
  std::error_code error;
  if (!std::filesystem::is_regular_file(script, error)) {
    g_debug("server launch for port %" G_GINT64_FORMAT ": no script at %s", port, script.c_str());
    return false;
  }

  const std::vector<std::string> arguments = serverArguments(script);
  const int lifeline = server.lifeline();
  Environment variables = serverEnvironment(shellEnvironment, port, lifeline >= 0);
  // The server makes its quit key there; the shell reads it there for its quits.
  variables["LUMVEX_DATA_DIR"] = dataDir.string();
  const std::vector<std::string> environment = toEnvironmentEntries(variables);
  // Invalid when there is no log: the child's output then goes to the null device. The
  // parent's copy closes when this returns; the child keeps its own.
  const UniqueFd log = logHandle(dataDir);
  const bool launched = server.launch(
      [&] { return ServerProcess::spawn(serverlaunch::kLauncher, arguments, environment, log.get(), lifeline); },
      port);
  if (const auto process = launched ? server.current() : nullptr) {
    g_debug("server launch for port %" G_GINT64_FORMAT ": process %d, output %s", port, static_cast<int>(process->pid()),
            log ? "to the log" : "discarded");
  } else {
    g_debug("server launch for port %" G_GINT64_FORMAT ": refused or failed", port);
  }
  return launched;
}

}  // namespace lumvex
