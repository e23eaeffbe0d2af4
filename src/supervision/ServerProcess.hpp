#pragma once

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "common/UniqueFd.hpp"
#include "supervision/ServerWatchdog.hpp"

namespace lumvex {

namespace serverprocess {
// The server's descriptor for the read end of the shell's lifeline.
inline constexpr int kLifelineFd = 3;
}  // namespace serverprocess

// A child process started with posix_spawn: explicit executable, argv and environment, no
// shell. Thread-safe. It is never waited for with blocking calls: `isRunning` reaps without
// blocking, and `terminate` never signals a child that has already been reaped (its pid may
// belong to another process by then). The destructor neither signals nor waits. A child that
// ends while nobody asks is reaped by the default main context (through a pidfd watch that keeps
// this object alive until then), so it never lingers as a zombie of a running shell.
class ServerProcess {
 public:
  // Starts `executable` with `arguments` (argv[1..]) and the complete `environment`
  // ("NAME=value" entries). `outputFd` becomes the child's stdout and stderr, `lifelineFd` (when
  // not -1) its descriptor serverprocess::kLifelineFd; stdin and the working directory are
  // inherited, no other descriptor is. Returns null when the launch fails.
  static std::shared_ptr<ServerProcess> spawn(const std::string& executable,
                                              const std::vector<std::string>& arguments,
                                              const std::vector<std::string>& environment, int outputFd,
                                              int lifelineFd = -1);

  ServerProcess(const ServerProcess&) = delete;
  ServerProcess& operator=(const ServerProcess&) = delete;
  ~ServerProcess() = default;

  [[nodiscard]] pid_t pid() const noexcept { return pid_; }
  // -1 where the kernel has no pidfd_open.
  [[nodiscard]] int pidfd() const noexcept { return pidfd_.get(); }
  bool isRunning();
  void terminate();  // SIGTERM; does not wait
  // Gives the child up: it is reaped by the GLib main loop whenever it ends, so it does not
  // linger as a zombie. Without a pidfd that is GLib's child watch, and from then on this object
  // treats the child as ended and never signals it.
  void releaseToMainLoop();
  // Runs `ended` on the main thread once the main loop's watch sees the child end, then forgets
  // it; a later call replaces an earlier one. False (and `ended` dropped) when the watch has seen
  // the end already. Without a pidfd it never runs.
  bool whenEnded(std::function<void()> ended);
  // Called by the main loop's pidfd watch once the child has ended.
  void endedOnMainLoop();

 private:
  ServerProcess(pid_t pid, UniqueFd pidfd) : pid_(pid), pidfd_(std::move(pidfd)) {}
  static void reapFromMainLoop(const std::shared_ptr<ServerProcess>& process);
  const pid_t pid_;
  const UniqueFd pidfd_;  // invalid where the kernel has no pidfd_open
  std::mutex mutex_;
  bool reaped_ = false;
  bool endSeen_ = false;           // the main loop's watch has seen the child end
  std::function<void()> ended_;    // for whenEnded
};

// The controller's `server` field: the process of a server this shell launched, shared by the
// port-selection worker and the main thread. A launch happens under the slot's lock, so a quit
// either finds the complete process or comes first and refuses the launch: no server that the
// shell launched is ever left behind.
//
// The slot also holds the lifeline: a pipe whose read end each server gets and whose write end
// only this process holds (close-on-exec, so no other child inherits it). However this process
// ends, even where no code of it runs (SIGKILL, a crash, `_exit`), the kernel closes the write
// end and the server reads end of file.
//
// Each launched server gets a watchdog (see ServerWatchdog), which the slot lets go of when it
// sends the server SIGTERM (at quit, or when giving it up) or launches another: a server that
// still runs the watchdog's grace later is killed, and so is one that outlives the shell by as
// much, however the shell ended.
class ServerSlot {
 public:
  // `watchdogProgram`: the program lumvex-watchdog, which each launched server's watchdog runs
  // (empty: the forked form of the watchdog, see ServerWatchdog).
  explicit ServerSlot(std::string watchdogProgram = {});
  ~ServerSlot();
  ServerSlot(const ServerSlot&) = delete;
  ServerSlot& operator=(const ServerSlot&) = delete;

  // terminateForQuit on every slot of the process: for ways out that skip the controller's own
  // teardown but still run code (exit(), a lost display).
  static void terminateAllForQuit();

  // The lifeline's read end for a launch, or -1 when the pipe could not be made.
  [[nodiscard]] int lifeline() const noexcept { return lifelineRead_.get(); }

  // Runs `spawn` under the lock and stores what it returns (null clears the slot), launched for
  // `port`. Returns false without spawning once the shell is quitting.
  template <typename Spawn>
  bool launch(Spawn&& spawn, std::int64_t port = 0) {
    std::lock_guard lock(mutex_);
    if (quitting_) return false;
    server_ = spawn();
    port_ = port;
    watchdog_ = server_ ? ServerWatchdog::start(server_->pidfd(), watchdogProgram_) : ServerWatchdog();
    return server_ != nullptr;
  }

  // The port of the held process, running or not, when the slot holds one.
  std::optional<std::int64_t> heldPort();

  // True when the slot holds a process that is still running.
  bool holdsRunningServer();
  // Gives the held server up: SIGTERM if it still runs (without waiting), then clear. Its
  // watchdog kills it should it still run the grace later.
  void abandon();
  // At quit: refuse later launches and send SIGTERM to the held server, without waiting (its
  // watchdog kills it should it still run the grace later). Only the first call signals.
  void terminateForQuit();
  bool quitting();
  std::shared_ptr<ServerProcess> current();

 private:
  std::mutex mutex_;
  std::shared_ptr<ServerProcess> server_;
  std::int64_t port_ = 0;
  const std::string watchdogProgram_;
  ServerWatchdog watchdog_;
  bool quitting_ = false;
  UniqueFd lifelineRead_;
  UniqueFd lifelineWrite_;
};

}  // namespace lumvex
