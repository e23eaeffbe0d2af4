/*
 * Finds the process behind a listening port and reports a server's end through the GLib main loop.
 * The search goes from the port to socket inodes, from there to a descriptor under /proc, and ends
 * with a pidfd that a watch can poll. A launched server needs no search, since its process object
 * reports the end. Both routes empty the shared callback before running it, so it runs at most
 * once, and destroying the watch cancels it.
 */
#include "supervision/ServerWatch.hpp"

#include <dirent.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <glib-unix.h>
#include <glib.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <string>
#include <utility>
#include <vector>

#include "supervision/ListenerOwner.hpp"

namespace lumvex {

std::optional<std::uint64_t> socketInodeOfLink(std::string_view link) {
  constexpr std::string_view kPrefix = "socket:[";
  if (!link.starts_with(kPrefix) || !link.ends_with(']')) return std::nullopt;
  // For "socket:[12345]" that is 14 - 8 - 1 = 5 characters from offset 8. The length cannot wrap,
  // because the prefix ends in '[' and the closing ']' must be a further character.
  const std::string_view digits = link.substr(kPrefix.size(), link.size() - kPrefix.size() - 1);
  std::uint64_t inode = 0;
  const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), inode, 10);
  // Parsing must use up every digit: "socket:[]", "socket:[12x]" and a number beyond 64 bits all
  // give nothing.
  if (digits.empty() || error != std::errc() || end != digits.data() + digits.size()) return std::nullopt;
  return inode;
}

namespace {

// The link's text, or empty.
std::string readLink(const std::string& path) {
  std::array<char, 64> buffer{};
  // readlink adds no terminator, so the string is built from the returned length. A longer target
  // is cut at 64 bytes, which a socket link with at most 20 digits never reaches.
  const ssize_t length = ::readlink(path.c_str(), buffer.data(), buffer.size());
  return length > 0 ? std::string(buffer.data(), static_cast<std::size_t>(length)) : std::string();
}

struct DirCloser {
  void operator()(DIR* dir) const { ::closedir(dir); }
};
using DirPtr = std::unique_ptr<DIR, DirCloser>;

// /proc also has entries such as "self" and "meminfo"; only a name that is entirely a positive
// number counts as a pid.
std::optional<pid_t> numberedEntry(const char* name) {
  pid_t number = 0;
  const std::string_view text(name);
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), number, 10);
  if (text.empty() || error != std::errc() || end != text.data() + text.size() || number <= 0) return std::nullopt;
  return number;
}

// The descriptor of `pid` that holds one of `inodes`, as "/proc/<pid>/fd/<n>".
std::optional<std::string> descriptorHolding(pid_t pid, const std::vector<std::uint64_t>& inodes) {
  const std::string folder = "/proc/" + std::to_string(pid) + "/fd";
  const DirPtr dir(::opendir(folder.c_str()));
  if (!dir) return std::nullopt;  // another user's process, or gone
  while (const dirent* entry = ::readdir(dir.get())) {
    if (entry->d_name[0] == '.') continue;
    std::string path = folder + "/" + entry->d_name;
    const auto inode = socketInodeOfLink(readLink(path));
    if (inode && std::find(inodes.begin(), inodes.end(), *inode) != inodes.end()) return path;
  }
  return std::nullopt;
}

// `ended` may have destroyed the watch by the time sourceFired returns, so nothing may touch it
// afterwards.
gboolean idleFired(gpointer watch) {
  static_cast<ServerWatch*>(watch)->sourceFired();
  return G_SOURCE_REMOVE;
}

gboolean pidfdFired(gint, GIOCondition, gpointer watch) {
  static_cast<ServerWatch*>(watch)->sourceFired();
  return G_SOURCE_REMOVE;
}

}  // namespace

std::optional<ListenerProcess> findListenerProcess(std::int64_t port) {
  const auto listeners = listenersOnPort(port);
  if (!listeners) return std::nullopt;
  std::vector<std::uint64_t> inodes;
  for (const TcpListener& listener : *listeners) {
    if (listener.uid == ::geteuid() && listener.inode != 0 && reachedFromIPv4Loopback(listener, *listeners)) {
      inodes.push_back(listener.inode);
    }
  }
  // Stops before the costly walk through every process when no socket qualifies.
  if (inodes.empty()) return std::nullopt;
  const DirPtr proc(::opendir("/proc"));
  if (!proc) return std::nullopt;
  while (const dirent* entry = ::readdir(proc.get())) {
    const auto pid = numberedEntry(entry->d_name);
    if (!pid) continue;
    const auto descriptor = descriptorHolding(*pid, inodes);
    if (!descriptor) continue;
    // Through syscall, as for a launch. The pid may have ended and been taken by another process
    // between the look and the pidfd: the descriptor still holding the socket afterwards says
    // that the pidfd is the listener's.
    UniqueFd pidfd(static_cast<int>(::syscall(SYS_pidfd_open, *pid, 0)));
    // The process may have just ended; another one sharing the socket can still turn up later in
    // the walk.
    if (!pidfd) continue;
    const auto inode = socketInodeOfLink(readLink(*descriptor));
    if (inode && std::find(inodes.begin(), inodes.end(), *inode) != inodes.end()) {
      return ListenerProcess{*pid, std::move(pidfd)};
    }
  }
  return std::nullopt;
}

ServerWatch::ServerWatch(std::function<void()> ended)
    : ended_(std::make_shared<std::function<void()>>(std::move(ended))) {}

ServerWatch::~ServerWatch() {
  // The source holds a raw pointer to this watch and polls `pidfd_`, so it goes before the members
  // are destroyed.
  if (source_) g_source_remove(source_);
  *ended_ = nullptr;
}

std::unique_ptr<ServerWatch> ServerWatch::launched(const std::shared_ptr<ServerProcess>& process,
                                                   std::function<void()> ended) {
  std::unique_ptr<ServerWatch> watch(new ServerWatch(std::move(ended)));
  // The callback may outlive the watch, so it holds only a weak reference. Locking it keeps the
  // function object alive during the call, even if `ended` destroys the watch.
  const bool watching = process->whenEnded([weak = std::weak_ptr<std::function<void()>>(watch->ended_)] {
    const auto report = weak.lock();
    if (report && *report) std::exchange(*report, nullptr)();
  });
  // Already ended: report it from the main loop, as the watch would have.
  if (!watching) {
    // Deferring the report lets the caller receive the watch before `ended` runs.
    watch->source_ = g_idle_add(idleFired, watch.get());
  }
  return watch;
}

std::unique_ptr<ServerWatch> ServerWatch::found(ListenerProcess process, std::function<void()> ended) {
  std::unique_ptr<ServerWatch> watch(new ServerWatch(std::move(ended)));
  watch->pidfd_ = std::move(process.pidfd);
  // A pidfd turns readable when its process ends.
  watch->source_ = g_unix_fd_add(watch->pidfd_.get(), G_IO_IN, pidfdFired, watch.get());
  g_debug("watching the found server's process %d", static_cast<int>(process.pid));
  return watch;
}

void ServerWatch::sourceFired() {
  source_ = 0;  // the source ends with this call
  // The exchange moves the function into a temporary, so it survives its own call when it destroys
  // this watch. With `source_` already 0, the destructor then does not remove the source that is
  // still being dispatched.
  if (*ended_) std::exchange(*ended_, nullptr)();
}

}  // namespace lumvex
