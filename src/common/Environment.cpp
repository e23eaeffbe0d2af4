#include "common/Environment.hpp"

#include <unistd.h>

#include <cstring>

namespace lumvex {

Environment snapshotEnvironment() {
  Environment environment;
  for (char** entry = environ; entry && *entry; ++entry) {
    const char* text = *entry;
    const char* equals = std::strchr(text, '=');
    if (!equals || equals == text) continue;  // not a NAME=value entry
    // The first occurrence of a name wins, as getenv() would see it.
    environment.emplace(std::string(text, equals), std::string(equals + 1));
  }
  return environment;
}

std::vector<std::string> toEnvironmentEntries(const Environment& environment) {
  std::vector<std::string> entries;
  entries.reserve(environment.size());
  for (const auto& [name, value] : environment) entries.push_back(name + "=" + value);
  return entries;
}

}  // namespace lumvex
