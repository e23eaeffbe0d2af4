#pragma once

#include <sys/types.h>

#include <chrono>
#include <string>
#include <utility>

#include "common/UniqueFd.hpp"
#include "common/WatchdogProtocol.h"

namespace lumvex {

namespace serverwatchdog {
// How long a server has between its SIGTERM and the watchdog's SIGKILL.
inline constexpr std::chrono::milliseconds kGrace{3000};
// The watchdog's process name (/proc/PID/comm), in both of its forms.
inline constexpr const char* kProcessName = LUMVEX_WATCHDOG_NAME;
}  // namespace serverwatchdog

// The watchdog of one launched server, so that none outlives the shell, even one that ignores
// SIGTERM and never reads its lifeline (a hung interpreter): a small process that holds nothing
// but the server's pidfd and the read end of a leash, a pipe whose write end only this object
// holds (close-on-exec: no other child inherits it).
//
// It is the program lumvex-watchdog (src/watchdog/, on the C library alone), started with
// posix_spawn: a few hundred kilobytes, and nothing of the shell's memory. Should the program
// not start (a broken install, a copy of the shell without it), it is a child forked from the
// shell instead, logged once: the same guarantees, but it comes to own a copy of every page
// that the shell writes after the fork, up to the shell's writable memory at that moment. A
// server that may hang holding the port for good is worse than that.
//
// The leash ends when this object lets go of it (the shell has sent the server SIGTERM, at quit
// or when it gives the server up) or however the shell ends (SIGKILL, a crash: the kernel closes
// the write end; a server then stops by itself when its lifeline ends). From then on the server
// has `grace` to end; should it still run after that, the watchdog sends it SIGKILL, through the
// pidfd, never to a pid that may belong to another process by then. The watchdog ends as soon as
// the server does, and the default main context reaps it, so it never lingers as a zombie of a
// running shell. Nothing here waits: the shell never blocks on the watchdog. It starts with
// every signal blocked: a Ctrl+C on the terminal reaches the whole process group, and must not
// end the watchdog before its job is done.
class ServerWatchdog {
 public:
  // Starts the watchdog of the process behind `serverPidfd`: `program` (lumvex-watchdog), or the
  // forked form when it does not start (or `program` is empty). Returns an object without a
  // watchdog (`valid` false) when there is no pidfd or no watchdog could be made.
  static ServerWatchdog start(int serverPidfd, const std::string& program,
                              std::chrono::milliseconds grace = serverwatchdog::kGrace);

  ServerWatchdog() = default;
  ServerWatchdog(ServerWatchdog&& other) noexcept
      : pid_(std::exchange(other.pid_, -1)), leash_(std::move(other.leash_)) {}
  ServerWatchdog& operator=(ServerWatchdog&& other) noexcept {
    pid_ = std::exchange(other.pid_, -1);
    leash_ = std::move(other.leash_);
    return *this;
  }
  ServerWatchdog(const ServerWatchdog&) = delete;
  ServerWatchdog& operator=(const ServerWatchdog&) = delete;
  ~ServerWatchdog() = default;  // lets go of the leash

  [[nodiscard]] bool valid() const noexcept { return leash_.valid(); }
  [[nodiscard]] pid_t pid() const noexcept { return pid_; }

  // Lets go of the leash: SIGKILL follows after the grace if the server still runs then.
  void release() noexcept { leash_.reset(); }

 private:
  ServerWatchdog(pid_t pid, UniqueFd leash) : pid_(pid), leash_(std::move(leash)) {}
  pid_t pid_ = -1;
  UniqueFd leash_;  // the write end
};

}  // namespace lumvex
