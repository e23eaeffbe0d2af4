#pragma once

#include <sys/types.h>

#include <array>
#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

namespace lumvex {

// One listening TCP socket as the kernel lists it in /proc/net/tcp or /proc/net/tcp6.
struct TcpListener {
  TcpListener() = default;
  TcpListener(const std::array<std::uint8_t, 16>& at, std::uint16_t onPort, uid_t owner,
              std::optional<bool> ipv6Only = std::nullopt)
      : address(at), port(onPort), uid(owner), v6Only(ipv6Only) {}

  std::array<std::uint8_t, 16> address{};  // IPv6, or an IPv4 address mapped into IPv6 (::ffff:a.b.c.d)
  std::uint16_t port = 0;
  uid_t uid = 0;
  // For an IPv6 socket, whether it takes IPv6 connections only (IPV6_V6ONLY), as the socket
  // diagnostics report it; nothing where that is not known (the text tables do not say).
  std::optional<bool> v6Only;
  std::uint64_t inode = 0;  // the socket's inode, from the socket diagnostics (0: not known)

  // The same socket as far as the owner decision goes: address, port, owner and reach.
  bool operator==(const TcpListener& other) const {
    return address == other.address && port == other.port && uid == other.uid && v6Only == other.v6Only;
  }
};

// The listening sockets in the text of /proc/net/tcp (`ipv6` false) or /proc/net/tcp6 (true).
// Sockets in any other state, the heading and malformed lines are left out.
std::vector<TcpListener> parseTcpListeners(std::string_view procNetText, bool ipv6);

// Whether a connection to 127.0.0.1 can reach a socket listening on this address: 127.0.0.1 or
// the unspecified address, as IPv4, IPv4-mapped or IPv6 (a dual-stack socket).
bool acceptsIPv4Loopback(const std::array<std::uint8_t, 16>& address);

// Whether a connection to 127.0.0.1 reaches `listener`, one of `listeners` (all on its port): an
// IPv6 socket on the unspecified address only when it is dual-stack. Where the diagnostics did
// not say, one beside an IPv4 listener of another user is taken as IPv6-only, since the kernel
// lets a dual-stack socket share its port with no IPv4 socket of another user.
bool reachedFromIPv4Loopback(const TcpListener& listener, const std::vector<TcpListener>& listeners);

enum class ListenerOwner {
  Own,      // every listener that 127.0.0.1:port reaches belongs to `self` (IPv6-only ones never count)
  Other,    // at least one belongs to another user
  Unknown,  // none found: the table could not be read, or the listener went away
};

// Who owns what listens for 127.0.0.1:`port`, from the listeners of both tables.
ListenerOwner loopbackListenerOwner(const std::vector<TcpListener>& listeners, std::int64_t port, uid_t self);

// What one part of the kernel's answer to a dump of listening sockets held.
struct ListenerDumpPart {
  enum class End {
    More,       // whole messages, the answer goes on
    Done,       // the end of the answer
    Refused,    // the kernel's error answer, `error` holding its errno
    Malformed,  // a message cut short or longer than the part
  };
  End end = End::More;
  int error = 0;
};

// Appends the sockets listening on `port` (network order) that a part of the kernel's answer
// lists to `found`, with whether each IPv6 one is IPv6-only, and says how the part ends.
ListenerDumpPart readListenerDumpPart(std::string_view part, std::uint16_t port, std::vector<TcpListener>& found);

// Whether the kernel's refusal of a family's dump means that it has no such family at all,
// rather than that it cannot be asked.
bool familyMissing(int refusal);

// The TCP sockets of this network namespace that listen on `port`, IPv4 and IPv6, from the
// kernel's socket diagnostics. The kernel is asked for listening sockets only, which costs a
// small fraction of reading /proc/net/tcp, where it walks its whole connection table. A kernel
// without IPv6 has no IPv6 listeners. Nothing when the kernel cannot be asked; none for a port
// that is not connectable (isConnectablePort).
std::optional<std::vector<TcpListener>> listenersOnPort(std::int64_t port);

// The same for this process's network namespace and effective user, from the socket
// diagnostics, or /proc/net/tcp and /proc/net/tcp6 where those cannot be had.
ListenerOwner loopbackListenerOwner(std::int64_t port);

}  // namespace lumvex
