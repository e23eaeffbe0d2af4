#include "shell/Config.hpp"

#include <charconv>
#include <fstream>
#include <nlohmann/json.hpp>
#include <system_error>

#include "supervision/ServerLog.hpp"

namespace lumvex {

std::optional<std::int64_t> parseEnvPort(std::string_view text) {
  if (text.empty()) return std::nullopt;
  bool negative = false;
  if (text.front() == '+' || text.front() == '-') {
    negative = text.front() == '-';
    text.remove_prefix(1);
  }
  if (text.empty()) return std::nullopt;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
  }
  // from_chars accepts exactly ASCII digits here; a leading '-' is re-attached so that the
  // most negative value parses without overflowing the positive range first.
  std::string digits = negative ? "-" + std::string(text) : std::string(text);
  std::int64_t value = 0;
  const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
  if (error != std::errc() || end != digits.data() + digits.size()) return std::nullopt;
  return value;
}

std::filesystem::path resolveDataDir(const Environment& environment, const std::filesystem::path& home) {
  if (const auto it = environment.find("LUMVEX_DATA_DIR"); it != environment.end() && !it->second.empty()) {
    std::error_code error;
    auto absolute = std::filesystem::absolute(std::filesystem::path(it->second), error);
    return error ? std::filesystem::path(it->second) : absolute;
  }
  return home / ".lumvex";
}

std::string readAppVersion(const std::filesystem::path& infoJson) {
  std::ifstream input(infoJson, std::ios::binary);
  if (!input) return {};
  const auto info = nlohmann::json::parse(input, nullptr, /*allow_exceptions=*/false);
  if (!info.is_object()) return {};
  const auto it = info.find("CFBundleShortVersionString");
  if (it == info.end() || !it->is_string()) return {};
  return it->get<std::string>();
}

std::filesystem::path runningExecutable() {
  std::error_code error;
  auto executable = std::filesystem::canonical("/proc/self/exe", error);
  if (error) return {};
  return executable;
}

std::filesystem::path runningBundleDir() {
  const auto executable = runningExecutable();
  if (executable.empty()) return {};
  return executable.parent_path().parent_path();
}

LaunchMode launchModeFor(int argc, const char* const* argv) {
  if (argc >= 2 && argv && argv[1] && std::string_view(argv[1]) == "--hot-key") return LaunchMode::HotKeyCommand;
  return LaunchMode::Shell;
}

CommandLineAction commandLineActionFor(int argc, const char* const* argv) {
  if (argc < 2 || !argv || !argv[1]) return CommandLineAction::Launch;
  const std::string_view first(argv[1]);
  if (first == "--version") return CommandLineAction::PrintVersion;
  if (first == "--help" || first == "-h") return CommandLineAction::PrintHelp;
  if (first == "--hot-key" || first == "-" || first == "--") return CommandLineAction::Launch;
  if (first.starts_with('-')) return CommandLineAction::UsageError;
  return CommandLineAction::Launch;
}

int exitStatusFor(CommandLineAction action) { return action == CommandLineAction::UsageError ? 2 : 0; }

std::string versionText(std::string_view version) { return "Lumvex " + std::string(version) + "\n"; }

std::string usageText(std::string_view homepage) {
  return "Usage: lumvex [--hot-key | --version | --help]\n"
         "\n"
         "Shows the Lumvex web application, which runs on this computer, in a window of its own,\n"
         "starting its bundled server when none of its own version is running.\n"
         "\n"
         "Options:\n"
         "  --hot-key   do what the global hot key does in the Lumvex already running (bring it\n"
         "              forward and focus its search, while the hot key is on); starts nothing\n"
         "  --version   print the version and exit\n"
         "  -h, --help  print this help and exit\n"
         "\n"
         "Environment:\n"
         "  LUMVEX_PORT      the one port to use (without it, 8777 to 8790 are tried in turn)\n"
         "  LUMVEX_DATA_DIR  the data folder (default ~/.lumvex)\n"
         "  G_MESSAGES_DEBUG=Lumvex  print what Lumvex does, on standard output\n"
         "\n"
         "Files:\n"
         "  ~/.lumvex/server.log  the bundled server's log (in LUMVEX_DATA_DIR when it is set)\n"
         "  $XDG_STATE_HOME/lumvex/window-state.ini  the window's saved frame\n"
         "                        (usually ~/.local/state/lumvex/window-state.ini)\n"
         "\n"
         "To report a problem, run it from a terminal as G_MESSAGES_DEBUG=Lumvex lumvex and add\n"
         "what it prints, and server.log, to your report at " +
         std::string(homepage) + "\n";
}

namespace {
std::string_view variable(const Environment& environment, const char* name) {
  const auto it = environment.find(name);
  return it == environment.end() ? std::string_view() : std::string_view(it->second);
}
}  // namespace

std::string displaySystemFor(const Environment& environment) {
  const std::string_view backends = variable(environment, "GDK_BACKEND");
  const std::string_view first = backends.substr(0, backends.find(','));
  if (first == "wayland") return "Wayland";
  if (first == "x11") return "X11";
  if (!variable(environment, "WAYLAND_DISPLAY").empty()) return "Wayland";
  if (!variable(environment, "DISPLAY").empty()) return "X11";
  return "no display";
}

std::string startLine(const Config& config, std::string_view webkitVersion) {
  const std::string_view desktop = variable(config.environment, "XDG_CURRENT_DESKTOP");
  const std::string version = config.appVersion.empty() ? "(unknown version)" : config.appVersion;
  return "Lumvex " + version + " on " + displaySystemFor(config.environment) + ", desktop " +
         (desktop.empty() ? std::string("unknown") : std::string(desktop)) + ", WebKitGTK " + std::string(webkitVersion) +
         ", data folder " + config.dataDir.string() + ", log " + (config.dataDir / serverlog::kLogName).string();
}

Config resolveConfig(Environment environment, const std::filesystem::path& bundleDir,
                     const std::filesystem::path& home) {
  Config config;
  const auto port = environment.find("LUMVEX_PORT");
  config.envPort = parseEnvPort(port == environment.end() ? std::string_view() : std::string_view(port->second));
  config.basePort = config.envPort.value_or(endpoint::kFirstPort);
  config.dataDir = resolveDataDir(environment, home);
  config.appVersion = readAppVersion(resourceDir(bundleDir) / "Info.json");
  config.bundleDir = bundleDir;
  config.environment = std::move(environment);
  return config;
}

}  // namespace lumvex
