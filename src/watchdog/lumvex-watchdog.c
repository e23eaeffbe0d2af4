/* lumvex-watchdog: the watchdog of one server that the shell launched (see
 * src/supervision/ServerWatchdog.hpp for what it guarantees, src/common/WatchdogProtocol.h for
 * how it is started).
 *
 * It holds the server's pidfd and the read end of the leash, and waits. Should the server end, so
 * does the watchdog. Should the leash end first (the shell has let go of it, or has ended in any
 * way at all), the server has the grace to end; if it still runs then, it gets SIGKILL through the
 * pidfd, which can never reach another process that has been given the server's pid since.
 *
 * Written in C on the C library alone, so that each server's watchdog costs a few pages: no
 * allocation, no C++ run time, no library of the shell's. */
#define _GNU_SOURCE

#include <errno.h>
#include <limits.h>
#include <poll.h>
#include <signal.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include "common/WatchdogProtocol.h"

/* A server that has been sent SIGKILL ends at once; the watchdog waits for that this long at most
 * before it ends too. */
enum { KILL_WAIT_MS = 1000 };

static long now_ms(void) {
  struct timespec now = {0, 0};
  clock_gettime(CLOCK_MONOTONIC, &now);
  return (long)now.tv_sec * 1000L + now.tv_nsec / 1000000L;
}

/* Through syscall: the C library of Debian 12 has no pidfd_send_signal wrapper. */
static int signal_server(int signal) {
  return (int)syscall(SYS_pidfd_send_signal, LUMVEX_WATCHDOG_SERVER_FD, signal, NULL, 0U);
}

/* 1 once the server has ended, within timeout_ms; 0 if it still runs then. */
static int server_ends_within(long timeout_ms) {
  const long deadline = now_ms() + timeout_ms;
  for (long left = timeout_ms; left > 0; left = deadline - now_ms()) {
    struct pollfd ended = {LUMVEX_WATCHDOG_SERVER_FD, POLLIN, 0};
    if (poll(&ended, 1, (int)left) > 0) return 1;
  }
  return 0;
}

/* The grace in milliseconds, or -1 for anything but decimal digits up to the maximum. */
static long parse_grace(const char* text) {
  long value = 0;
  if (text == NULL || *text == '\0') return -1;
  for (const char* c = text; *c != '\0'; ++c) {
    if (*c < '0' || *c > '9') return -1;
    value = value * 10 + (*c - '0');
    if (value > LUMVEX_WATCHDOG_MAX_GRACE_MS) return -1;
  }
  return value;
}

static int unusable(const char* why) {
  static const char prefix[] = LUMVEX_WATCHDOG_NAME ": ";
  static const char suffix[] =
      "; it is started by the Lumvex shell, with a server's pidfd on descriptor 3 and a pipe on 4: " LUMVEX_WATCHDOG_NAME
      " GRACE_MS\n";
  /* Nothing to be done should standard error be closed or full. */
  if (write(STDERR_FILENO, prefix, sizeof prefix - 1) < 0 || write(STDERR_FILENO, why, strlen(why)) < 0 ||
      write(STDERR_FILENO, suffix, sizeof suffix - 1) < 0) {
  }
  return LUMVEX_WATCHDOG_UNUSABLE;
}

int main(int argc, char** argv) {
  /* Every signal blocked (the shell starts it so; here again for any other way it is started): a
   * Ctrl+C on the terminal, a hang-up or a SIGTERM to the shell's process group must not end the
   * watchdog before its job is done. SIGKILL still ends it, and then kills nothing. */
  sigset_t all;
  sigfillset(&all);
  sigprocmask(SIG_SETMASK, &all, NULL);

  const long grace_ms = argc == 2 ? parse_grace(argv[1]) : -1;
  if (grace_ms < 0) return unusable("the command line is not a grace in milliseconds");
  struct stat leash;
  if (fstat(LUMVEX_WATCHDOG_LEASH_FD, &leash) != 0 || !S_ISFIFO(leash.st_mode)) {
    return unusable("descriptor 4 is not a pipe");
  }
  /* Signal 0 only checks: EBADF or EINVAL for a descriptor that is not a pidfd, ESRCH for a server
   * that has ended already, and then there is nothing to watch. */
  if (signal_server(0) != 0) {
    return errno == ESRCH ? LUMVEX_WATCHDOG_DONE : unusable("descriptor 3 is not a process's pidfd");
  }
  /* The shell starts it with nothing else open; whoever else starts it may leave more. Should the
   * kernel lack close_range (before Linux 5.9), those stay open: the shell's never do. */
  syscall(SYS_close_range, LUMVEX_WATCHDOG_LEASH_FD + 1, UINT_MAX, 0U);

  /* Until the server ends, or the leash does. */
  for (;;) {
    struct pollfd fds[2] = {{LUMVEX_WATCHDOG_SERVER_FD, POLLIN, 0}, {LUMVEX_WATCHDOG_LEASH_FD, POLLIN, 0}};
    if (poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return LUMVEX_WATCHDOG_CANNOT_WAIT; /* never seen; a watchdog that cannot wait kills nothing */
    }
    if (fds[0].revents != 0) return LUMVEX_WATCHDOG_DONE; /* the server has ended */
    if (fds[1].revents == 0) continue;
    char byte = 0;
    const ssize_t got = read(LUMVEX_WATCHDOG_LEASH_FD, &byte, 1);
    if (got == 0) break; /* end of file: nothing is ever written */
    if (got < 0 && errno != EINTR && errno != EAGAIN) break;
  }
  if (server_ends_within(grace_ms)) return LUMVEX_WATCHDOG_DONE;
  signal_server(SIGKILL);
  server_ends_within(KILL_WAIT_MS);
  return LUMVEX_WATCHDOG_DONE;
}
