#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace lumvex {

// What GET /api/info found on a port.
struct ProbeResult {
  bool listening = false;  // an HTTP response head (any status) arrived
  bool lumvex = false;     // status 200 and a JSON object whose "app" is "Lumvex"
  std::string version;     // that object's "version" when it is a string; else empty

  bool operator==(const ProbeResult&) const = default;
};

namespace control {
using Seconds = std::chrono::duration<double>;
inline constexpr Seconds kInfoIdleTimeout{0.8};
inline constexpr Seconds kQuitIdleTimeout{1.0};
inline constexpr Seconds kCompletionWait{2.0};
inline constexpr int kReleaseWatchProbes = 20;
inline constexpr Seconds kReleaseWatchPause{0.15};
}  // namespace control

// Evaluates a reply whose response head has arrived (so `listening` is always set):
// the status code and, when the body arrived completely, the body.
ProbeResult evaluateInfoReply(int status, const std::optional<std::string>& body);

// A compatible server of the shell's own version: `lumvex` set and `version`
// canonically equivalent to `appVersion`.
bool isSameVersion(const ProbeResult& result, std::string_view appVersion);

// "http://127.0.0.1:<port>" followed by `path`.
std::string controlURL(std::int64_t port, std::string_view path);

// GET /api/info on 127.0.0.1:<port>. The request runs on a loader thread of its own and is
// never cancelled; the caller waits at most 2.0 s (steady clock) from the request's start.
// A completion that arrives later never changes the returned result. Blocks the caller:
// never call on the main thread.
ProbeResult probe(std::int64_t port);

// POST /api/quit with "Content-Type: application/json" and body "{}", waited for at most
// 2.0 s, then the release watch: 20 probes, with a 0.15 s pause after each one that still
// found the port answering. Reports nothing. Blocks the caller.
void quitServer(std::int64_t port);

}  // namespace lumvex
