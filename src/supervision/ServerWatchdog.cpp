#include "supervision/ServerWatchdog.hpp"

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <glib-unix.h>
#include <glib.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <csignal>
#include <ctime>
#include <memory>
#include <mutex>
#include <string>

#include "supervision/SpawnSetup.hpp"

namespace lumvex {

namespace {

// ---------------------------------------------------------------------------------------------
// The forked form of the watchdog, for when its program does not start; it does what
// src/watchdog/lumvex-watchdog.c does. It is forked from a shell with many threads, so between
// fork and its end it makes raw system calls only: no allocation, no lock, no C library state that another thread
// may have held at the fork, no call that a sanitizer intercepts.

// A server that SIGKILL has been sent to ends at once; the watchdog waits for that this long at
// most before it ends too.
constexpr long kKillWaitMs = 1000;

[[noreturn]] void endWatchdog(int status) {
  ::syscall(SYS_exit_group, status);
  __builtin_unreachable();
}

long nowMs() {
  timespec now{};
  ::syscall(SYS_clock_gettime, CLOCK_MONOTONIC, &now);
  return now.tv_sec * 1000 + now.tv_nsec / 1000000;
}

// Waits for an event on `fds` for at most `timeoutMs` (negative: without a bound). Returns the
// number of descriptors with an event, 0 at the timeout, -1 on an error.
long waitFor(pollfd* fds, unsigned long count, long timeoutMs) {
  timespec timeout{timeoutMs / 1000, (timeoutMs % 1000) * 1000000};
  return ::syscall(SYS_ppoll, fds, count, timeoutMs < 0 ? nullptr : &timeout, nullptr, sizeof(unsigned long));
}

// True once the server has ended, within `timeoutMs`.
bool serverEnds(int server, long timeoutMs) {
  const long deadline = nowMs() + timeoutMs;
  for (long left = timeoutMs; left > 0; left = deadline - nowMs()) {
    pollfd ended{server, POLLIN, 0};
    if (waitFor(&ended, 1, left) > 0) return true;
  }
  return false;
}

void signalServer(int server, int signal) { ::syscall(SYS_pidfd_send_signal, server, signal, nullptr, 0); }

// Every descriptor but `keep` and `alsoKeep` is closed: the shell's display and bus connections,
// its sockets and pipes (the standard streams too, which may be a pipe that someone reads until
// the shell is gone) must not be held open by the watchdog.
bool closeAllBut(int keep, int alsoKeep) {
  const unsigned low = static_cast<unsigned>(std::min(keep, alsoKeep));
  const unsigned high = static_cast<unsigned>(std::max(keep, alsoKeep));
  if (low > 0 && ::syscall(SYS_close_range, 0U, low - 1, 0U) != 0) return false;
  if (high > low + 1 && ::syscall(SYS_close_range, low + 1, high - 1, 0U) != 0) return false;
  return ::syscall(SYS_close_range, high + 1, UINT_MAX, 0U) == 0;
}

// Runs in the forked child, with every signal blocked (from before the fork on, so that no
// handler of the shell's ever runs here).
[[noreturn]] void watch(int leash, int server, long graceMs) {
  // A kernel without close_range (before 5.9): no watchdog rather than one that holds the
  // shell's connections open.
  if (!closeAllBut(leash, server)) endWatchdog(1);
  ::syscall(SYS_prctl, PR_SET_NAME, serverwatchdog::kProcessName, 0UL, 0UL, 0UL);

  // Until the server ends, or the leash does.
  for (;;) {
    pollfd fds[2] = {{server, POLLIN, 0}, {leash, POLLIN, 0}};
    if (waitFor(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      endWatchdog(2);  // never seen; a watchdog that cannot wait must not kill a live shell's server
    }
    if (fds[0].revents != 0) endWatchdog(0);  // the server has ended
    if (fds[1].revents == 0) continue;
    char byte = 0;
    const long read = ::syscall(SYS_read, leash, &byte, 1UL);
    if (read == 0) break;  // end of file (nothing is ever written)
    if (read < 0 && errno != EINTR) break;
  }
  if (serverEnds(server, graceMs)) endWatchdog(0);
  signalServer(server, SIGKILL);
  serverEnds(server, kKillWaitMs);
  endWatchdog(0);
}

// ---------------------------------------------------------------------------------------------
// The shell's side.

struct WatchdogChild {
  pid_t pid;
  UniqueFd pidfd;
};

gboolean watchdogEnded(gint, GIOCondition, gpointer data) {
  const auto* child = static_cast<const WatchdogChild*>(data);
  int status = 0;
  pid_t result = 0;
  do {
    result = ::waitpid(child->pid, &status, WNOHANG);
  } while (result < 0 && errno == EINTR);
  if (result == child->pid) {
    g_debug("server watchdog %d ended (%s %d)", static_cast<int>(child->pid),
            WIFEXITED(status) ? "status" : "signal", WIFEXITED(status) ? WEXITSTATUS(status) : WTERMSIG(status));
  }
  return G_SOURCE_REMOVE;
}

void releaseChild(gpointer data) { std::unique_ptr<WatchdogChild> owned(static_cast<WatchdogChild*>(data)); }

// The watchdog ends only once its server has ended (or the leash, with the shell): the default
// main context reaps it then.
void reapFromMainLoop(pid_t pid) {
  // Safe: only this process reaps it, so the pid is still the watchdog's.
  UniqueFd pidfd(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));
  if (!pidfd) {
    g_child_watch_add(pid, [](GPid, gint, gpointer) {}, nullptr);
    return;
  }
  GSource* source = g_unix_fd_source_new(pidfd.get(), G_IO_IN);
  auto child = std::make_unique<WatchdogChild>(WatchdogChild{pid, std::move(pidfd)});
  g_source_set_callback(source, G_SOURCE_FUNC(watchdogEnded), child.release(), releaseChild);
  g_source_attach(source, nullptr);
  g_source_unref(source);
}

// The program's descriptors at their places, its standard streams on /dev/null (the shell's
// may be a pipe that someone reads until the shell is gone), every other descriptor closed
// (display and bus connections, sockets, pipes, with or without close-on-exec), every signal
// blocked from the start. The sources lie above both places, so neither dup2 overwrites the
// other's.
bool configure(SpawnSetup& setup, int server, int leash) {
  posix_spawn_file_actions_t* actions = setup.actions();
  if (::posix_spawn_file_actions_adddup2(actions, server, LUMVEX_WATCHDOG_SERVER_FD) != 0) return false;
  if (::posix_spawn_file_actions_adddup2(actions, leash, LUMVEX_WATCHDOG_LEASH_FD) != 0) return false;
  if (::posix_spawn_file_actions_addopen(actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0) != 0) return false;
  if (::posix_spawn_file_actions_addopen(actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0) != 0) return false;
  if (::posix_spawn_file_actions_addopen(actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0) != 0) return false;
  if (::posix_spawn_file_actions_addclosefrom_np(actions, LUMVEX_WATCHDOG_LEASH_FD + 1) != 0) return false;
  sigset_t all;
  ::sigfillset(&all);
  if (::posix_spawnattr_setsigmask(setup.attr(), &all) != 0) return false;
  if (::posix_spawnattr_setsigdefault(setup.attr(), &all) != 0) return false;
  return ::posix_spawnattr_setflags(setup.attr(), POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF) == 0;
}

// A close-on-exec copy of `fd` above the program's descriptors.
UniqueFd aboveWatchdogFds(int fd) { return UniqueFd(::fcntl(fd, F_DUPFD_CLOEXEC, LUMVEX_WATCHDOG_LEASH_FD + 1)); }

// Starts the program; 0 and its pid in `pid`, or the error.
int spawnProgram(const std::string& program, int serverPidfd, int leashRead, long graceMs, pid_t& pid) {
  const UniqueFd server = aboveWatchdogFds(serverPidfd);
  const UniqueFd leash = aboveWatchdogFds(leashRead);
  SpawnSetup setup;
  if (!server || !leash || !setup.ok() || !configure(setup, server.get(), leash.get())) return errno != 0 ? errno : EINVAL;
  std::string name(LUMVEX_WATCHDOG_NAME);
  std::string graceText = std::to_string(graceMs);
  char* argv[] = {name.data(), graceText.data(), nullptr};
  char* environment[] = {nullptr};  // it reads none
  const int error = ::posix_spawn(&pid, program.c_str(), setup.actions(), setup.attr(), argv, environment);
  if (error != 0) pid = -1;
  return error;
}

// The forked form; its pid, or -1.
pid_t forkWatchdog(int serverPidfd, int leashRead, long graceMs) {
  sigset_t all;
  sigset_t previous;
  ::sigfillset(&all);
  ::pthread_sigmask(SIG_SETMASK, &all, &previous);
  const pid_t pid = ::fork();
  if (pid == 0) watch(leashRead, serverPidfd, graceMs);
  const int forkError = errno;
  ::pthread_sigmask(SIG_SETMASK, &previous, nullptr);
  if (pid < 0) g_debug("server watchdog: fork failed (%s)", g_strerror(forkError));
  return pid;
}

}  // namespace

ServerWatchdog ServerWatchdog::start(int serverPidfd, const std::string& program, std::chrono::milliseconds grace) {
  if (serverPidfd < 0) {
    g_debug("server watchdog: no pidfd for the server; one that ignores SIGTERM may outlive the shell");
    return {};
  }
  int ends[2];
  if (::pipe2(ends, O_CLOEXEC) != 0) {
    g_debug("server watchdog: no pipe (%s)", g_strerror(errno));
    return {};
  }
  UniqueFd leashRead(ends[0]);
  UniqueFd leashWrite(ends[1]);
  const auto graceMs = std::clamp<long>(static_cast<long>(grace.count()), 0L, LUMVEX_WATCHDOG_MAX_GRACE_MS);

  pid_t pid = -1;
  if (!program.empty()) {
    const int error = spawnProgram(program, serverPidfd, leashRead.get(), graceMs, pid);
    if (error != 0) {
      static std::once_flag logged;
      std::call_once(logged, [&] {
        g_message("server watchdog: cannot start %s (%s); forking the shell as each server's watchdog instead",
                  program.c_str(), g_strerror(error));
      });
    }
  }
  if (pid < 0) pid = forkWatchdog(serverPidfd, leashRead.get(), graceMs);
  if (pid < 0) return {};
  reapFromMainLoop(pid);
  g_debug("server watchdog %d started", static_cast<int>(pid));
  return ServerWatchdog(pid, std::move(leashWrite));
}

}  // namespace lumvex
