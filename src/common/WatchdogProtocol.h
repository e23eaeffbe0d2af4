/* How the shell starts a server's watchdog, the program lumvex-watchdog (src/watchdog/), and what
 * the program answers: shared by the shell (C++) and the program (C), so a plain C header.
 *
 *   lumvex-watchdog GRACE_MS
 *
 * with the server's pidfd as descriptor LUMVEX_WATCHDOG_SERVER_FD and the read end of the leash
 * (a pipe whose write end only the shell holds) as LUMVEX_WATCHDOG_LEASH_FD. */
#ifndef LUMVEX_COMMON_WATCHDOG_PROTOCOL_H
#define LUMVEX_COMMON_WATCHDOG_PROTOCOL_H

enum {
  LUMVEX_WATCHDOG_SERVER_FD = 3,
  LUMVEX_WATCHDOG_LEASH_FD = 4,
  /* The longest grace that the command line takes, in milliseconds. */
  LUMVEX_WATCHDOG_MAX_GRACE_MS = 600000,
};

/* Exit statuses: its job is done (the server has ended, killed or not), it could not wait (never
 * seen; it then kills nothing), or it was started in a way that it cannot use (a command line or
 * descriptors that are not the above): it then touches nothing. */
enum {
  LUMVEX_WATCHDOG_DONE = 0,
  LUMVEX_WATCHDOG_CANNOT_WAIT = 1,
  LUMVEX_WATCHDOG_UNUSABLE = 2,
};

/* The program's file name, which is also its process name (/proc/PID/comm, at most 15 bytes). */
#define LUMVEX_WATCHDOG_NAME "lumvex-watchdog"
/* Where a bundle holds it, below the bundle's root (as share/lumvex holds the server). */
#define LUMVEX_WATCHDOG_BUNDLE_PATH "libexec/lumvex/" LUMVEX_WATCHDOG_NAME

#endif
