#include "shell/StartWait.hpp"

#include <arpa/inet.h>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/time.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <thread>

#include "common/UniqueFd.hpp"

namespace lumvex {
namespace {

// How often a pause looks for the launched server's listening socket.
constexpr auto kListenCheck = std::chrono::milliseconds(10);
// The kernel answers at once; a question to it never waits longer than this.
constexpr auto kDiagnosticsDeadline = std::chrono::milliseconds(200);

constexpr std::size_t align4(std::size_t length) { return (length + 3) & ~std::size_t{3}; }

struct DumpRequest {
  nlmsghdr header;
  inet_diag_req_v2 body;
};

}  // namespace

bool loopbackListening(std::int64_t port) {
  if (port < 1 || port > 65535) return false;
  const UniqueFd socket(::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG));
  if (!socket) return false;
  timeval timeout{0, static_cast<suseconds_t>(std::chrono::microseconds(kDiagnosticsDeadline).count())};
  if (::setsockopt(socket.get(), SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout) != 0) return false;

  DumpRequest request{};
  request.header.nlmsg_len = sizeof request;
  request.header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
  request.header.nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
  request.body.sdiag_family = AF_INET;
  request.body.sdiag_protocol = IPPROTO_TCP;
  request.body.idiag_states = 1U << TCP_LISTEN;
  sockaddr_nl kernel{};
  kernel.nl_family = AF_NETLINK;
  if (::sendto(socket.get(), &request, sizeof request, 0, reinterpret_cast<const sockaddr*>(&kernel),
               sizeof kernel) != static_cast<ssize_t>(sizeof request)) {
    return false;
  }

  const std::uint16_t wanted = htons(static_cast<std::uint16_t>(port));
  const std::uint32_t loopback = htonl(INADDR_LOOPBACK);
  const auto deadline = std::chrono::steady_clock::now() + kDiagnosticsDeadline;
  std::array<char, 16384> buffer{};
  // The answer comes in parts, each a run of messages, until NLMSG_DONE.
  while (std::chrono::steady_clock::now() < deadline) {
    const ssize_t received = ::recv(socket.get(), buffer.data(), buffer.size(), 0);
    if (received <= 0) return false;
    const auto size = static_cast<std::size_t>(received);
    for (std::size_t offset = 0; offset + sizeof(nlmsghdr) <= size;) {
      nlmsghdr header{};
      std::memcpy(&header, buffer.data() + offset, sizeof header);
      if (header.nlmsg_len < sizeof header || offset + header.nlmsg_len > size) return false;
      if (header.nlmsg_type == NLMSG_DONE || header.nlmsg_type == NLMSG_ERROR) return false;
      const std::size_t body = offset + align4(sizeof header);
      if (header.nlmsg_type == SOCK_DIAG_BY_FAMILY && body + sizeof(inet_diag_msg) <= offset + header.nlmsg_len) {
        inet_diag_msg message{};
        std::memcpy(&message, buffer.data() + body, sizeof message);
        const std::uint32_t address = message.id.idiag_src[0];
        if (message.id.idiag_sport == wanted && (address == loopback || address == INADDR_ANY)) return true;
      }
      offset += align4(header.nlmsg_len);
    }
  }
  return false;
}

void startWaitPause(std::int64_t port, std::chrono::milliseconds pause) {
  using Clock = std::chrono::steady_clock;
  if (loopbackListening(port)) {
    std::this_thread::sleep_for(pause);
    return;
  }
  const auto deadline = Clock::now() + pause;
  for (auto now = Clock::now(); now < deadline; now = Clock::now()) {
    std::this_thread::sleep_for(std::min<Clock::duration>(kListenCheck, deadline - now));
    if (loopbackListening(port)) return;
  }
}

}  // namespace lumvex
