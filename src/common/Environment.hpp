#pragma once

#include <map>
#include <string>
#include <vector>

namespace lumvex {

// A snapshot of a process environment: names to values, in name order.
using Environment = std::map<std::string, std::string>;

// The current process's environment, read once from `environ`.
Environment snapshotEnvironment();

// "NAME=value" entries for execve/posix_spawn, in name order.
std::vector<std::string> toEnvironmentEntries(const Environment& environment);

}  // namespace lumvex
