#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "common/Endpoint.hpp"
#include "common/Environment.hpp"
#include "common/WatchdogProtocol.h"

namespace lumvex {

// The process-wide configuration, resolved once at start-up and only read afterwards
// (by the main thread and by the port-selection worker alike).
struct Config {
  Environment environment;            // the snapshot taken at start; the server inherits it
  std::optional<std::int64_t> envPort;  // LUMVEX_PORT, when it holds a valid integer
  std::int64_t basePort = endpoint::kFirstPort;  // envPort when it has a value
  std::filesystem::path dataDir;      // not created here; the server log creates it
  std::string appVersion;             // empty when the bundle says nothing usable
  std::filesystem::path bundleDir;    // <bundle>: holds bin/, libexec/lumvex/ and share/lumvex/
};

// LUMVEX_PORT: an optional single "+" or "-", then one or more ASCII digits, nothing else,
// within the signed 64-bit range. Anything else (including the empty text) has no value.
std::optional<std::int64_t> parseEnvPort(std::string_view text);

// LUMVEX_DATA_DIR when set and not empty (unchanged, relative paths against the current
// directory, "~" not expanded), else <home>/.lumvex.
std::filesystem::path resolveDataDir(const Environment& environment, const std::filesystem::path& home);

// "CFBundleShortVersionString" of an Info.json file when it is a JSON string; otherwise "".
std::string readAppVersion(const std::filesystem::path& infoJson);

// The real path of the running executable (/proc/self/exe); empty when it cannot be known.
std::filesystem::path runningExecutable();

// The bundle that holds the running executable: the parent of the folder that holds it.
std::filesystem::path runningBundleDir();

// What a launch does, from its command-line arguments (the program name first): `--hot-key` as
// the first argument asks the running instance for the global hot key's action (a desktop's own
// shortcut runs it); otherwise the shell starts, or hands over to the instance already running.
// Other arguments are ignored.
enum class LaunchMode { Shell, HotKeyCommand };
LaunchMode launchModeFor(int argc, const char* const* argv);

// What the command line asks for before anything starts (no display, bus or server is needed to
// answer): `--version` and `--help` (or `-h`) as the first argument print and exit 0; any other
// first argument that looks like an option (a "-" then anything, except `--hot-key` and a lone
// "-" or "--") is a usage error: the usage goes to standard error and the exit status is 2.
// Otherwise the launch goes on as launchModeFor says. Later arguments are ignored, as before.
enum class CommandLineAction { Launch, PrintVersion, PrintHelp, UsageError };
CommandLineAction commandLineActionFor(int argc, const char* const* argv);

// The exit status of a launch that ends with `action`'s output (not for Launch).
int exitStatusFor(CommandLineAction action);

// `lumvex --version`: "Lumvex <version>" and a newline.
std::string versionText(std::string_view version);

// `lumvex --help`, and the usage printed with a usage error; `homepage` is where problems are
// reported.
std::string usageText(std::string_view homepage);

// The display system GTK will open, as the environment says before it opens one: the first of
// GDK_BACKEND's choices when it names "wayland" or "x11", else Wayland with WAYLAND_DISPLAY set
// (GTK tries it first), else X11 with DISPLAY set, else "no display".
std::string displaySystemFor(const Environment& environment);

// The first debug line of a launch: the version, the display system and the desktop
// (XDG_CURRENT_DESKTOP), WebKitGTK's version, the data folder and the server log's path.
std::string startLine(const Config& config, std::string_view webkitVersion);

inline std::filesystem::path resourceDir(const std::filesystem::path& bundleDir) {
  return bundleDir / "share" / "lumvex";
}

// Each launched server's watchdog, the program lumvex-watchdog.
inline std::filesystem::path watchdogProgram(const std::filesystem::path& bundleDir) {
  return bundleDir / LUMVEX_WATCHDOG_BUNDLE_PATH;
}

// Resolves the whole configuration from an environment snapshot and a bundle folder.
Config resolveConfig(Environment environment, const std::filesystem::path& bundleDir,
                     const std::filesystem::path& home);

}  // namespace lumvex
