#pragma once

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string_view>

#include "common/UniqueFd.hpp"
#include "supervision/ServerProcess.hpp"

namespace lumvex {

// The process of this user that holds a listening socket: its pid and a pidfd for it.
struct ListenerProcess {
  pid_t pid = 0;
  UniqueFd pidfd;
};

// The socket inode that a /proc/<pid>/fd link names ("socket:[12345]"), if it names one.
std::optional<std::uint64_t> socketInodeOfLink(std::string_view link);

// A process of this user holding the socket that listens for 127.0.0.1:`port` (one of them,
// where several share it), found through the listener's inode and /proc/<pid>/fd. Nothing when
// no socket of this user listens there, the kernel's socket diagnostics cannot be asked, or the
// process cannot be seen. Reads /proc: not for the main thread.
std::optional<ListenerProcess> findListenerProcess(std::int64_t port);

// Watches the server that the window's page comes from and reports its end once, on the main
// thread, unless the watch has gone by then. Made and destroyed on the main thread.
class ServerWatch {
 public:
  // A server that this shell launched: the process's own main-loop watch reports it.
  static std::unique_ptr<ServerWatch> launched(const std::shared_ptr<ServerProcess>& process,
                                               std::function<void()> ended);
  // A server that was found running: a pidfd watch of the process that holds its socket.
  static std::unique_ptr<ServerWatch> found(ListenerProcess process, std::function<void()> ended);

  ~ServerWatch();
  ServerWatch(const ServerWatch&) = delete;
  ServerWatch& operator=(const ServerWatch&) = delete;

  // For the main loop's source: the end has come. `ended` may destroy this watch.
  void sourceFired();

 private:
  explicit ServerWatch(std::function<void()> ended);

  // Shared with the launched process's callback, which runs only while this watch exists.
  std::shared_ptr<std::function<void()>> ended_;
  UniqueFd pidfd_;
  unsigned source_ = 0;
};

}  // namespace lumvex
