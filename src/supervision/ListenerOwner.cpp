/*
 * Tells whether the sockets listening for an IPv4 loopback port belong to the current user, to
 * another one or to nobody that can be seen. The kernel is asked first, over a netlink socket,
 * with one dump per address family, whose messages become TcpListener records. If that fails, the
 * text tables under /proc/net are parsed into the same records. Both routes store IPv4 addresses
 * in mapped IPv6 form and ports in host order, so the verdict treats them alike: it drops
 * listeners the loopback does not reach, then compares user ids.
 */
#include "supervision/ListenerOwner.hpp"

#include <arpa/inet.h>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstring>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>

#include "common/Endpoint.hpp"
#include "common/UniqueFd.hpp"

namespace lumvex {
namespace {

// The kernel answers at once; a question to it never waits longer than this.
constexpr auto kDiagnosticsDeadline = std::chrono::milliseconds(200);

// Rounds up to the 4-byte boundary on which netlink messages and attributes start: 5 becomes 8,
// while 8 stays 8.
constexpr std::size_t align4(std::size_t length) { return (length + 3) & ~std::size_t{3}; }

// Sent as one block, so the body must follow the header directly; nlmsg_len covers both.
struct DumpRequest {
  nlmsghdr header;
  inet_diag_req_v2 body;
};

// Incomplete with a refusal of 0 means the request could not be sent, or the answer was late, cut
// short or malformed. The caller needs the difference, since some refusals merely mean that the
// family does not exist.
struct DumpOutcome {
  bool complete = false;
  int refusal = 0;  // the kernel's error, when it refused the dump
};

// One family's listening sockets on `port` (network order), appended to `found`. Not complete
// when the kernel refuses the dump (with its error), or the answer is cut short or late.
DumpOutcome dumpListeners(int socket, std::uint8_t family, std::uint16_t port, std::vector<TcpListener>& found) {
  // Zeroed first, so that the fields not set below, such as the remote address and port, ask for
  // nothing in particular.
  DumpRequest request{};
  request.header.nlmsg_len = sizeof request;
  request.header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
  request.header.nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
  request.body.sdiag_family = family;
  request.body.sdiag_protocol = IPPROTO_TCP;
  // A bit mask of states, not a state: TCP_LISTEN is 10, so this is bit 10, 0x400.
  request.body.idiag_states = 1U << TCP_LISTEN;
  request.body.id.idiag_sport = port;  // the kernel leaves other ports out of the dump
  // The port id stays 0, which in netlink addresses the kernel itself.
  sockaddr_nl kernel{};
  kernel.nl_family = AF_NETLINK;
  if (::sendto(socket, &request, sizeof request, 0, reinterpret_cast<const sockaddr*>(&kernel), sizeof kernel) !=
      static_cast<ssize_t>(sizeof request)) {
    return {};
  }

  const auto deadline = std::chrono::steady_clock::now() + kDiagnosticsDeadline;
  std::array<char, 16384> buffer{};
  // The answer comes in parts, each a run of messages, until NLMSG_DONE.
  while (std::chrono::steady_clock::now() < deadline) {
    // Returns -1 once the receive timeout set by listenersOnPort runs out. Without that timeout a
    // missing answer would block here, as the loop checks its deadline only between parts.
    const ssize_t received = ::recv(socket, buffer.data(), buffer.size(), 0);
    if (received <= 0) return {};
    const ListenerDumpPart part =
        readListenerDumpPart(std::string_view(buffer.data(), static_cast<std::size_t>(received)), port, found);
    switch (part.end) {
      case ListenerDumpPart::End::More: break;
      case ListenerDumpPart::End::Done: return {true, 0};
      case ListenerDumpPart::End::Refused: return {false, part.error};
      case ListenerDumpPart::End::Malformed: return {};
    }
  }
  return {};
}

constexpr std::string_view kListenState = "0A";  // TCP_LISTEN

// Parses exactly `text` as hexadecimal.
template <typename Number>
std::optional<Number> hexNumber(std::string_view text) {
  Number value{};
  // The end must be the end of the text, so trailing characters fail, as does a value too large
  // for Number: "1F90" gives 8080, but "1F90 " or, for 16 bits, "11F90" gives nothing.
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value, 16);
  if (error != std::errc() || end != text.data() + text.size() || text.empty()) return std::nullopt;
  return value;
}

// The kernel prints an address as 32-bit words in hexadecimal, each in host byte order.
std::optional<std::array<std::uint8_t, 16>> parseAddress(std::string_view hex, bool ipv6) {
  const std::size_t words = ipv6 ? 4 : 1;
  if (hex.size() != words * 8) return std::nullopt;
  std::array<std::uint8_t, 16> address{};
  std::size_t out = 0;
  // An IPv4 address fills just the last four bytes, behind the mapped prefix.
  if (!ipv6) {
    address[10] = address[11] = 0xff;  // ::ffff:a.b.c.d
    out = 12;
  }
  for (std::size_t word = 0; word < words; ++word) {
    const auto value = hexNumber<std::uint32_t>(hex.substr(word * 8, 8));
    if (!value) return std::nullopt;
    std::uint32_t host = *value;
    // Back to the bytes in memory, which are the address in network order.
    std::uint8_t bytes[4];
    static_assert(sizeof bytes == sizeof host);
    // On a little-endian machine "0100007F" is the number 0x0100007F, whose bytes in memory are 7F
    // 00 00 01, that is 127.0.0.1. Copying memory instead of shifting keeps this right for either
    // byte order.
    std::memcpy(bytes, &host, sizeof bytes);
    for (const std::uint8_t byte : bytes) address[out++] = byte;
  }
  return address;
}

std::vector<std::string_view> fields(std::string_view line) {
  std::vector<std::string_view> found;
  std::size_t at = 0;
  while (at < line.size()) {
    const std::size_t start = line.find_first_not_of(" \t", at);
    if (start == std::string_view::npos) break;
    // The last field has no blank after it; the npos found then is clamped to the line's length.
    const std::size_t end = std::min(line.find_first_of(" \t", start), line.size());
    found.push_back(line.substr(start, end - start));
    at = end;
  }
  return found;
}

// Gives nothing for the table's heading, whose first column "sl" has no colon, for sockets in
// other states and for rows that do not parse in full. The row does not say whether an IPv6 socket
// is IPv6-only, so reachedFromIPv4Loopback has to infer that.
std::optional<TcpListener> parseLine(std::string_view line, bool ipv6) {
  // sl local_address rem_address st tx_queue:rx_queue tr:tm->when retrnsmt uid timeout inode ...
  const auto columns = fields(line);
  if (columns.size() < 10 || !columns[0].ends_with(':') || columns[3] != kListenState) return std::nullopt;
  const std::string_view local = columns[1];
  const std::size_t colon = local.find(':');
  if (colon == std::string_view::npos) return std::nullopt;
  const auto address = parseAddress(local.substr(0, colon), ipv6);
  const auto port = hexNumber<std::uint16_t>(local.substr(colon + 1));
  std::uint32_t uid = 0;
  const auto [end, error] = std::from_chars(columns[7].data(), columns[7].data() + columns[7].size(), uid, 10);
  if (!address || !port || error != std::errc() || end != columns[7].data() + columns[7].size()) return std::nullopt;
  return TcpListener{*address, *port, static_cast<uid_t>(uid)};
}

// The kernel adds INET_DIAG_SKV6ONLY to every IPv6 socket of a dump (it is not one of the
// extensions that idiag_ext asks for). Nothing when the attributes do not hold it.
std::optional<bool> ipv6OnlyAttribute(std::string_view attributes) {
  for (std::size_t at = 0; at + sizeof(rtattr) <= attributes.size();) {
    rtattr attribute{};
    std::memcpy(&attribute, attributes.data() + at, sizeof attribute);
    // A length below the attribute's own header would let the loop stand still at 0, and one past
    // the end would read outside the message.
    if (attribute.rta_len < sizeof attribute || at + attribute.rta_len > attributes.size()) return std::nullopt;
    if (attribute.rta_type == INET_DIAG_SKV6ONLY && attribute.rta_len >= sizeof attribute + 1) {
      return attributes[at + align4(sizeof attribute)] != 0;
    }
    // rta_len counts header and value but not the padding: a one-byte value has length 5, and the
    // next attribute starts 8 bytes on.
    at += align4(attribute.rta_len);
  }
  return std::nullopt;
}

// A file that cannot be opened reads as empty text, which ends up as no listeners rather than as
// an error.
std::string readText(const char* path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

}  // namespace

// Walks the messages of one received part. `port` is in network order, as the kernel reports it.
// Listeners found before a Malformed or Refused end stay in `found`, so the caller has to decide
// whether they still count. More means the part ran out without a closing message and another has
// to be received.
ListenerDumpPart readListenerDumpPart(std::string_view part, std::uint16_t port, std::vector<TcpListener>& found) {
  for (std::size_t offset = 0; offset + sizeof(nlmsghdr) <= part.size();) {
    nlmsghdr header{};
    // Copied out rather than cast in place, since the text view promises no alignment for the
    // struct.
    std::memcpy(&header, part.data() + offset, sizeof header);
    // Every later read relies on this: the message holds at least its header and lies wholly
    // within the part. It also makes sure that the offset advances.
    if (header.nlmsg_len < sizeof header || offset + header.nlmsg_len > part.size()) {
      return {ListenerDumpPart::End::Malformed};
    }
    if (header.nlmsg_type == NLMSG_DONE) return {ListenerDumpPart::End::Done};
    const std::size_t body = offset + align4(sizeof header);
    if (header.nlmsg_type == NLMSG_ERROR) {
      nlmsgerr error{};
      if (body + sizeof error > offset + header.nlmsg_len) return {ListenerDumpPart::End::Malformed};
      std::memcpy(&error, part.data() + body, sizeof error);
      // The kernel sends the error negated: -ENOENT arrives, ENOENT is handed on.
      return {ListenerDumpPart::End::Refused, -error.error};
    }
    if (header.nlmsg_type == SOCK_DIAG_BY_FAMILY && body + sizeof(inet_diag_msg) <= offset + header.nlmsg_len) {
      inet_diag_msg message{};
      std::memcpy(&message, part.data() + body, sizeof message);
      if (message.id.idiag_sport == port) {
        TcpListener listener;
        if (message.idiag_family == AF_INET) {
          listener.address[10] = listener.address[11] = 0xff;  // ::ffff:a.b.c.d
          std::memcpy(listener.address.data() + 12, message.id.idiag_src, 4);
        } else {
          std::memcpy(listener.address.data(), message.id.idiag_src, 16);
        }
        listener.port = ntohs(port);
        listener.uid = static_cast<uid_t>(message.idiag_uid);
        if (message.idiag_family == AF_INET6) {
          listener.v6Only = ipv6OnlyAttribute(part.substr(body + align4(sizeof message),
                                                          offset + header.nlmsg_len - body - align4(sizeof message)));
        }
        listener.inode = message.idiag_inode;
        found.push_back(listener);
      }
    }
    offset += align4(header.nlmsg_len);
  }
  return {ListenerDumpPart::End::More};
}

// Refusals read as "this kernel has no such family". A timeout or malformed answer leaves the
// refusal at 0 and so does not pass for one.
bool familyMissing(int refusal) { return refusal == ENOENT || refusal == EAFNOSUPPORT; }

std::vector<TcpListener> parseTcpListeners(std::string_view procNetText, bool ipv6) {
  std::vector<TcpListener> listeners;
  while (!procNetText.empty()) {
    const std::size_t end = std::min(procNetText.find('\n'), procNetText.size());
    if (const auto listener = parseLine(procNetText.substr(0, end), ipv6)) listeners.push_back(*listener);
    // Clamped because a last line without a line end would otherwise remove one character more
    // than is left.
    procNetText.remove_prefix(std::min(end + 1, procNetText.size()));
  }
  return listeners;
}

bool acceptsIPv4Loopback(const std::array<std::uint8_t, 16>& address) {
  const std::array<std::uint8_t, 16> unspecified{};
  const std::array<std::uint8_t, 16> mappedUnspecified{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, 0, 0, 0, 0};
  std::array<std::uint8_t, 16> mappedLoopback = mappedUnspecified;  // then endpoint::kHost's four bytes
  for (std::size_t i = 0; i < 4; ++i) {
    // Takes the host-order number apart from its highest byte: for a.b.c.d, i = 0 shifts by 24 and
    // gives a, i = 3 shifts by 0 and gives d.
    mappedLoopback[12 + i] = static_cast<std::uint8_t>(endpoint::kHostIPv4 >> (24 - 8 * i));
  }
  return address == unspecified || address == mappedUnspecified || address == mappedLoopback;
}

// An IPv4 or mapped address that passes the first check is reached as it stands. The IPv6 wildcard
// is reached unless it is IPv6-only, which the diagnostics report and the text tables do not.
bool reachedFromIPv4Loopback(const TcpListener& listener, const std::vector<TcpListener>& listeners) {
  if (!acceptsIPv4Loopback(listener.address)) return false;
  if (listener.address != std::array<std::uint8_t, 16>{}) return true;  // IPv4, or mapped into IPv6
  if (listener.v6Only) return !*listener.v6Only;
  const auto isIPv4 = [](const TcpListener& other) {
    return std::all_of(other.address.begin(), other.address.begin() + 10, [](std::uint8_t b) { return b == 0; }) &&
           other.address[10] == 0xff && other.address[11] == 0xff;
  };
  // Without the flag, an IPv4 listener of another user on the same port is the clue: Linux does
  // not let two users listen on overlapping addresses of one port, so the wildcard socket must be
  // IPv6-only.
  return std::none_of(listeners.begin(), listeners.end(), [&](const TcpListener& other) {
    return other.port == listener.port && isIPv4(other) && other.uid != listener.uid;
  });
}

// One reachable listener of another user outweighs any number of the user's own, whatever their
// order; Own therefore means that all reachable ones are the user's. Unknown means none was found.
ListenerOwner loopbackListenerOwner(const std::vector<TcpListener>& listeners, std::int64_t port, uid_t self) {
  bool found = false;
  for (const TcpListener& listener : listeners) {
    if (listener.port != port || !reachedFromIPv4Loopback(listener, listeners)) continue;
    if (listener.uid != self) return ListenerOwner::Other;
    found = true;
  }
  return found ? ListenerOwner::Own : ListenerOwner::Unknown;
}

// An empty list and no value differ: the first says that nobody listens, the second that the
// kernel gave no usable answer, which sends the caller to the text tables.
std::optional<std::vector<TcpListener>> listenersOnPort(std::int64_t port) {
  if (!isConnectablePort(port)) return std::vector<TcpListener>{};
  const UniqueFd socket(::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG));
  if (!socket) return std::nullopt;
  // Has to stay below one second, as it all goes into the microseconds field: 200 ms are 200000.
  timeval timeout{0, static_cast<suseconds_t>(std::chrono::microseconds(kDiagnosticsDeadline).count())};
  if (::setsockopt(socket.get(), SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout) != 0) return std::nullopt;
  std::vector<TcpListener> found;
  const std::uint16_t wanted = htons(static_cast<std::uint16_t>(port));
  // Returning here also keeps the rest of an unfinished IPv4 answer from being read as the IPv6
  // one, since both dumps share the socket.
  if (!dumpListeners(socket.get(), AF_INET, wanted, found).complete) return std::nullopt;
  // A kernel without IPv6 may refuse the dump of IPv6 sockets: then there are none.
  const DumpOutcome ipv6 = dumpListeners(socket.get(), AF_INET6, wanted, found);
  if (!ipv6.complete && !familyMissing(ipv6.refusal)) return std::nullopt;
  return found;
}

ListenerOwner loopbackListenerOwner(std::int64_t port) {
  std::optional<std::vector<TcpListener>> listeners = listenersOnPort(port);
  if (!listeners) {
    // Without socket diagnostics (a sandbox may forbid them), the kernel's text tables, which
    // list every connection as well and cost far more to read.
    listeners = parseTcpListeners(readText("/proc/net/tcp"), false);
    // The tables cover all ports; the verdict below picks out the wanted one. Both families must
    // be in one list, because judging an IPv6 wildcard means looking at the IPv4 listeners too.
    const std::vector<TcpListener> ipv6 = parseTcpListeners(readText("/proc/net/tcp6"), true);
    listeners->insert(listeners->end(), ipv6.begin(), ipv6.end());
  }
  return loopbackListenerOwner(*listeners, port, ::geteuid());
}

}  // namespace lumvex
