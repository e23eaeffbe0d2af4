#include "shell/Config.hpp"

#include <charconv>
#include <fstream>
#include <nlohmann/json.hpp>
#include <system_error>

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
