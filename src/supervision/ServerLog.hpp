#pragma once

#include <cstdint>
#include <filesystem>

#include "common/UniqueFd.hpp"

namespace lumvex {

namespace serverlog {
inline constexpr std::intmax_t kRotateAbove = 1'000'000;  // bytes; strictly greater rotates
inline constexpr const char* kLogName = "server.log";
inline constexpr const char* kPreviousLogName = "server.log.1";
}  // namespace serverlog

// Prepares <dataDir>/server.log for a server about to be launched: creates the folder with
// its parents, rotates a log larger than serverlog::kRotateAbove bytes to server.log.1 (replacing
// an older one), creates a missing log readable and writable by its owner only (an existing log
// keeps its mode) and returns a descriptor open for writing at the end, in blocking mode. Only a
// regular file is used or rotated: a symbolic link (even to a regular file), a FIFO, a device or
// a folder at that path gives an invalid descriptor at once, as does a log that cannot be opened.
// Every failing step is skipped; nothing is reported.
UniqueFd logHandle(const std::filesystem::path& dataDir);

}  // namespace lumvex
