#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace lumvex {

// What GET /api/info found on a port.
struct ProbeResult {
  bool listening = false;  // a complete HTTP response head (any status) arrived
  bool lumvex = false;     // status 200, a head within bounds and a JSON object whose "app" is "Lumvex"
  std::string version;     // that object's "version" when it is a string; else empty

  bool operator==(const ProbeResult&) const = default;
};

namespace control {
using Seconds = std::chrono::duration<double>;
// Connecting, sending and each wait for more of the reply give up after this long without
// progress. Whole seconds: the HTTP client's socket timeout has no finer unit.
inline constexpr Seconds kIdleTimeout{1.0};
// Every request is cancelled this long after its start, whatever the peer does.
inline constexpr Seconds kCompletionWait{2.0};
// A cancelled operation completes at once. Should the HTTP client fail to complete one, the
// request stops waiting for it this much later.
inline constexpr Seconds kCancelGrace{0.1};
// The info reply is a few hundred bytes; a longer head or body is not a Lumvex server's. A head
// is measured by its header lines, each name and value with its ": " and line end, since the
// HTTP client keeps no copy of the head as it came. (The HTTP client itself stops reading a head
// at 64 KiB.)
inline constexpr std::size_t kHeadLimit = 8192;
inline constexpr std::size_t kBodyLimit = 4096;
inline constexpr int kReleaseWatchProbes = 20;
// The user's quit key: made by the server in the data folder, sent with each quit in a header
// of Lumvex's own. No web page can read the file, nor send that header to the server (it would
// need a preflight, which the server never grants), so a quit carrying it is Lumvex's own.
inline constexpr const char* kQuitKeyName = "quit.key";
inline constexpr const char* kQuitKeyHeader = "X-Lumvex-Quit-Key";
inline constexpr std::size_t kQuitKeyFileLimit = 256;  // bytes; a larger file holds no key
inline constexpr Seconds kReleaseWatchPause{0.15};
}  // namespace control

// Evaluates a reply whose response head has arrived (so `listening` is always set):
// the status code and, when the body arrived completely, the body.
ProbeResult evaluateInfoReply(int status, const std::optional<std::string>& body);

// A compatible server of the shell's own version: `lumvex` set and `version`
// canonically equivalent to `appVersion`.
bool isSameVersion(const ProbeResult& result, std::string_view appVersion);

// GET /api/info at serverURL(port, ...), on the calling thread, with no proxy. Returns within
// control::kCompletionWait (steady clock) of its start: the request is cancelled then, and
// nothing of it outlives the call. (Should the HTTP client fail to end a cancelled operation, the
// call still returns control::kCancelGrace later.) Reads at most the bounded head and about
// control::kBodyLimit bytes of body, and stops as soon as the verdict is known (a status other
// than 200, or a head over control::kHeadLimit, needs no body). A head that arrived counts as
// listening even when the body is late, too long or cut off. Blocks the caller: never call on
// the main thread.
ProbeResult probe(std::int64_t port);

// The quit key in <dataDir>/quit.key: only from the user's own regular file, reached without a
// symbolic link and at most control::kQuitKeyFileLimit bytes long, holding lower-case hexadecimal
// digits (a line end after them is dropped). Anything else there, or nothing, gives no key. Never
// blocks (a FIFO there is not waited on).
std::optional<std::string> readQuitKey(const std::filesystem::path& dataDir);

// POST /api/quit with "Content-Type: application/json", `quitKey` in control::kQuitKeyHeader when
// there is one, and body "{}", given up once the reply's head arrives (the reply is not looked at)
// or at the control::kCompletionWait bound, then the release watch: control::kReleaseWatchProbes
// probes, with a control::kReleaseWatchPause pause after each one that still found the port
// answering. Reports nothing. Blocks the caller. Without a key the request is still sent: a
// server of an older version knows no key and quits on it (a current one refuses it).
void quitServer(std::int64_t port, const std::optional<std::string>& quitKey);

}  // namespace lumvex
