#include "supervision/ServerProcess.hpp"

#include <fcntl.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <glib-unix.h>
#include <glib.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <utility>

#include "supervision/SpawnSetup.hpp"

namespace lumvex {

namespace {

bool configure(SpawnSetup& setup, int outputFd, int lifelineFd) {
  posix_spawn_file_actions_t* actions = setup.actions();
  if (outputFd >= 0) {
    // One open file behind both streams, so their output interleaves in the order written.
    if (::posix_spawn_file_actions_adddup2(actions, outputFd, STDOUT_FILENO) != 0) return false;
    if (::posix_spawn_file_actions_adddup2(actions, outputFd, STDERR_FILENO) != 0) return false;
  } else {
    if (::posix_spawn_file_actions_addopen(actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0) != 0) return false;
    if (::posix_spawn_file_actions_addopen(actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0) != 0) return false;
  }
  // After the output: the lifeline may sit where a stream was, never the other way round (both
  // are above stderr in the shell).
  int firstClosed = STDERR_FILENO + 1;
  if (lifelineFd >= 0) {
    if (::posix_spawn_file_actions_adddup2(actions, lifelineFd, serverprocess::kLifelineFd) != 0) return false;
    firstClosed = serverprocess::kLifelineFd + 1;
  }
  // Nothing else reaches the server: no descriptor of the shell (sockets, the display
  // connection, a log opened for another launch) may leak into it, whether or not it was opened
  // close-on-exec.
  if (::posix_spawn_file_actions_addclosefrom_np(actions, firstClosed) != 0) return false;

  // The server starts with default signal handling and nothing blocked, whatever the launching
  // thread has, so that SIGTERM from `terminate` always stops it.
  sigset_t none;
  sigset_t all;
  ::sigemptyset(&none);
  ::sigfillset(&all);
  posix_spawnattr_t* attr = setup.attr();
  if (::posix_spawnattr_setsigmask(attr, &none) != 0) return false;
  if (::posix_spawnattr_setsigdefault(attr, &all) != 0) return false;
  return ::posix_spawnattr_setflags(attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF) == 0;
}

// A null-terminated array of pointers into `strings`, which must outlive it.
std::vector<char*> pointersTo(std::vector<std::string>& strings) {
  std::vector<char*> pointers;
  pointers.reserve(strings.size() + 1);
  for (std::string& text : strings) pointers.push_back(text.data());
  pointers.push_back(nullptr);
  return pointers;
}

}  // namespace

std::shared_ptr<ServerProcess> ServerProcess::spawn(const std::string& executable,
                                                    const std::vector<std::string>& arguments,
                                                    const std::vector<std::string>& environment, int outputFd,
                                                    int lifelineFd) {
  SpawnSetup setup;
  if (!setup.ok() || !configure(setup, outputFd, lifelineFd)) return nullptr;

  std::vector<std::string> argvStrings;
  argvStrings.reserve(arguments.size() + 1);
  argvStrings.push_back(executable);
  argvStrings.insert(argvStrings.end(), arguments.begin(), arguments.end());
  std::vector<std::string> envStrings = environment;
  std::vector<char*> argv = pointersTo(argvStrings);
  std::vector<char*> envp = pointersTo(envStrings);

  pid_t pid = -1;
  if (::posix_spawn(&pid, executable.c_str(), setup.actions(), setup.attr(), argv.data(), envp.data()) != 0) {
    return nullptr;
  }
  // Safe even if the child has already ended: only this object reaps it, so the pid is still its.
  // Through syscall: the C library's own wrapper lacks C linkage in the headers of Debian 12.
  const auto pidfd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
  auto process = std::shared_ptr<ServerProcess>(new ServerProcess(pid, UniqueFd(pidfd)));
  reapFromMainLoop(process);
  return process;
}

namespace {

using HeldProcess = std::shared_ptr<ServerProcess>;

gboolean childEnded(gint, GIOCondition, gpointer held) {
  ServerProcess& process = **static_cast<HeldProcess*>(held);
  process.isRunning();  // reaps it, unless that already happened
  process.endedOnMainLoop();
  return G_SOURCE_REMOVE;
}

void releaseHeld(gpointer held) { std::unique_ptr<HeldProcess> owned(static_cast<HeldProcess*>(held)); }

}  // namespace

void ServerProcess::reapFromMainLoop(const std::shared_ptr<ServerProcess>& process) {
  if (!process->pidfd_) return;
  // A pidfd turns readable when its process ends.
  GSource* source = g_unix_fd_source_new(process->pidfd_.get(), G_IO_IN);
  auto held = std::make_unique<HeldProcess>(process);
  g_source_set_callback(source, G_SOURCE_FUNC(childEnded), held.release(), releaseHeld);
  g_source_attach(source, nullptr);
  g_source_unref(source);
}

namespace {

void logExit(pid_t pid, int status) {
  if (WIFEXITED(status)) {
    g_debug("server process %d exited with status %d", static_cast<int>(pid), WEXITSTATUS(status));
  } else if (WIFSIGNALED(status)) {
    g_debug("server process %d ended by signal %d", static_cast<int>(pid), WTERMSIG(status));
  }
}

// True once the child has ended and been reaped (here, or by someone else: ECHILD).
bool reapWithoutBlocking(pid_t pid) {
  for (;;) {
    int status = 0;
    const pid_t result = ::waitpid(pid, &status, WNOHANG);
    if (result == pid) {
      logExit(pid, status);
      return true;
    }
    if (result == 0) return false;
    if (errno == EINTR) continue;
    return true;
  }
}

}  // namespace

bool ServerProcess::isRunning() {
  std::lock_guard lock(mutex_);
  if (!reaped_) reaped_ = reapWithoutBlocking(pid_);
  return !reaped_;
}

void ServerProcess::terminate() {
  std::lock_guard lock(mutex_);
  if (!reaped_) reaped_ = reapWithoutBlocking(pid_);
  // A reaped child's pid may already belong to another process: never signal it.
  if (!reaped_) ::kill(pid_, SIGTERM);
}

void ServerProcess::releaseToMainLoop() {
  std::lock_guard lock(mutex_);
  if (!reaped_) reaped_ = reapWithoutBlocking(pid_);
  // With a pidfd the main loop already watches it; GLib's own child watch would be a second
  // reaper.
  if (reaped_ || pidfd_) return;
  g_child_watch_add(pid_, [](GPid pid, gint status, gpointer) { logExit(pid, status); }, nullptr);
  reaped_ = true;
}

void ServerProcess::endedOnMainLoop() {
  std::function<void()> ended;
  {
    std::lock_guard lock(mutex_);
    endSeen_ = true;
    ended = std::exchange(ended_, nullptr);
  }
  if (ended) ended();
}

bool ServerProcess::whenEnded(std::function<void()> ended) {
  std::lock_guard lock(mutex_);
  if (endSeen_) return false;
  ended_ = std::move(ended);
  return true;
}

namespace {

// Every slot of the process, for terminateAllForQuit.
struct SlotRegistry {
  std::mutex mutex;
  std::vector<ServerSlot*> slots;
};

SlotRegistry& slotRegistry() {
  // Never destroyed: the port selection thread may let go of the last slot after exit() has run
  // the static destructors, and the slot then still unregisters itself.
  union Immortal {
    SlotRegistry registry;
    Immortal() : registry() {}
    ~Immortal() {}
  };
  static Immortal immortal;
  // A library that calls exit() while a server runs stops it like a quit would.
  static const bool stopAtExit = std::atexit([] { ServerSlot::terminateAllForQuit(); }) == 0;
  (void)stopAtExit;
  return immortal.registry;
}

// A pipe end moved above the standard streams. A shell started with one of them closed would
// get 0, 1 or 2 here: the launch replaces those with the server's own streams, and the shell's
// own output would go into the pipe.
UniqueFd aboveStandardStreams(int fd) {
  UniqueFd end(fd);
  if (end.get() > STDERR_FILENO) return end;
  return UniqueFd(::fcntl(end.get(), F_DUPFD_CLOEXEC, STDERR_FILENO + 1));
}

}  // namespace

ServerSlot::ServerSlot(std::string watchdogProgram) : watchdogProgram_(std::move(watchdogProgram)) {
  int ends[2];
  if (::pipe2(ends, O_CLOEXEC) == 0) {
    lifelineRead_ = aboveStandardStreams(ends[0]);
    lifelineWrite_ = aboveStandardStreams(ends[1]);
    if (!lifelineRead_ || !lifelineWrite_) {
      lifelineRead_.reset();
      lifelineWrite_.reset();
    }
  }
  if (!lifelineRead_) g_debug("server lifeline: no pipe (%s); a killed shell leaves its server running", g_strerror(errno));
  SlotRegistry& registry = slotRegistry();
  std::lock_guard lock(registry.mutex);
  registry.slots.push_back(this);
}

ServerSlot::~ServerSlot() {
  SlotRegistry& registry = slotRegistry();
  std::lock_guard lock(registry.mutex);
  std::erase(registry.slots, this);
}

void ServerSlot::terminateAllForQuit() {
  SlotRegistry& registry = slotRegistry();
  std::lock_guard lock(registry.mutex);
  for (ServerSlot* slot : registry.slots) slot->terminateForQuit();
}

bool ServerSlot::holdsRunningServer() {
  std::lock_guard lock(mutex_);
  return server_ && server_->isRunning();
}

std::optional<std::int64_t> ServerSlot::heldPort() {
  std::lock_guard lock(mutex_);
  if (!server_) return std::nullopt;
  return port_;
}

void ServerSlot::abandon() {
  std::lock_guard lock(mutex_);
  if (server_) {
    server_->terminate();
    server_->releaseToMainLoop();
  }
  server_.reset();
  watchdog_.release();
}

void ServerSlot::terminateForQuit() {
  std::lock_guard lock(mutex_);
  if (std::exchange(quitting_, true)) return;
  if (server_) server_->terminate();
  watchdog_.release();
}

bool ServerSlot::quitting() {
  std::lock_guard lock(mutex_);
  return quitting_;
}

std::shared_ptr<ServerProcess> ServerSlot::current() {
  std::lock_guard lock(mutex_);
  return server_;
}

}  // namespace lumvex
