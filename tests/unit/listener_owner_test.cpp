// Who owns a loopback listener: the parser of /proc/net/tcp and /proc/net/tcp6 on a table of
// real lines, the decision, and the socket diagnostics and the glue against real sockets.

#include <arpa/inet.h>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <linux/sock_diag.h>
#include <netinet/tcp.h>
#include <netinet/in.h>
#include <sys/fsuid.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <vector>

#include "common/UniqueFd.hpp"
#include "supervision/ListenerOwner.hpp"

namespace lumvex {
namespace {

using Address = std::array<std::uint8_t, 16>;
constexpr Address kV4Loopback{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, 127, 0, 0, 1};
constexpr Address kV4Any{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, 0, 0, 0, 0};
constexpr Address kV4OtherLoopback{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, 127, 0, 0, 2};
constexpr Address kV6Any{};
constexpr Address kV6Loopback{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};

// The parser has to pass over this heading, which stands before the first socket in both tables.
const std::string kTcpHeading =
    "  sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt   uid  timeout inode\n";
const std::string kTcp6Heading =
    "  sl  local_address                         remote_address                        st tx_queue rx_queue tr "
    "tm->when retrnsmt   uid  timeout inode\n";

// The tables print an address as 32-bit words in the byte order of a little-endian machine:
// 0100007F is the bytes 7F 00 00 01 from the end, 127.0.0.1. An IPv6 address is four such words,
// so a last word of 01000000 means ::1. The port is plain hexadecimal: 2249 is 8 * 1024 + 585 =
// 8777. State 0A is a listening socket; 01 is an established connection and is dropped.
TEST(ParseTcpListeners, ReadsListeningSocketsFromTheKernelsTables) {
  const struct {
    const char* name;
    std::string text;
    bool ipv6;
    // Address, port and uid, in the order of the table. The optional fourth value, whether the
    // socket is IPv6-only, is left out because the text does not tell it.
    std::vector<TcpListener> expected;
  } cases[] = {
      {"IPv4 loopback and any, other states left out",
       kTcpHeading +
           "   0: 0100007F:2249 00000000:0000 0A 00000000:00000000 00:00000000 00000000  1000        0 4242 1 "
           "0000000000000000 100 0 0 10 0\n"
           "   1: 00000000:224A 00000000:0000 0A 00000000:00000000 00:00000000 00000000     0        0 4243 1 "
           "0000000000000000 100 0 0 10 0\n"
           "   2: 0100007F:2249 0100007F:D431 01 00000000:00000000 00:00000000 00000000  1000        0 4244 1 "
           "0000000000000000 20 4 30 10 -1\n"
           "   3: 0200007F:224B 00000000:0000 0A 00000000:00000000 00:00000000 00000000 65534        0 4245 1 "
           "0000000000000000 100 0 0 10 0\n",
       false,
       {{kV4Loopback, 8777, 1000}, {kV4Any, 8778, 0}, {kV4OtherLoopback, 8779, 65534}}},
      {"IPv6 any, loopback and mapped IPv4 loopback",
       kTcp6Heading +
           "   0: 00000000000000000000000000000000:2249 00000000000000000000000000000000:0000 0A "
           "00000000:00000000 00:00000000 00000000  1001        0 5000 1 0000000000000000 100 0 0 10 0\n"
           "   1: 00000000000000000000000001000000:224A 00000000000000000000000000000000:0000 0A "
           "00000000:00000000 00:00000000 00000000  1002        0 5001 1 0000000000000000 100 0 0 10 0\n"
           "   2: 0000000000000000FFFF00000100007F:224B 00000000000000000000000000000000:0000 0A "
           "00000000:00000000 00:00000000 00000000  1003        0 5002 1 0000000000000000 100 0 0 10 0\n",
       true,
       {{kV6Any, 8777, 1001}, {kV6Loopback, 8778, 1002}, {kV4Loopback, 8779, 1003}}},
      {"malformed lines are left out",
       kTcpHeading +
           "   0: 0100007F:2249 00000000:0000 0A 00000000:00000000 00:00000000 00000000\n"          // no uid
           "   1: 0100007G:2249 00000000:0000 0A 00000000:00000000 00:00000000 00000000  1 0 1\n"   // bad hex
           "   2: 0100007F:12345 00000000:0000 0A 00000000:00000000 00:00000000 00000000  1 0 1\n"  // port too big
           "   3: 0100007F2249 00000000:0000 0A 00000000:00000000 00:00000000 00000000  1 0 1\n"    // no colon
           "   4: 0100007F:2249 00000000:0000 0A 00000000:00000000 00:00000000 00000000  -1 0 1\n"  // negative uid
           "   5: 0100007F:2249 00000000:0000 0A 00000000:00000000 00:00000000 00000000  7 0 1",   // kept, no newline
       false,
       {{kV4Loopback, 8777, 7}}},
      {"an IPv4 table read as IPv6 yields nothing",
       kTcpHeading + "   0: 0100007F:2249 00000000:0000 0A 00000000:00000000 00:00000000 00000000  1000 0 1\n", true,
       {}},
      {"empty", "", false, {}},
  };
  for (const auto& c : cases) EXPECT_EQ(parseTcpListeners(c.text, c.ipv6), c.expected) << c.name;
}

TEST(LoopbackListenerOwner, ConsidersEveryListenerThat127001Reaches) {
  const uid_t self = 1000;
  const struct {
    const char* name;
    std::vector<TcpListener> listeners;
    ListenerOwner expected;
  } cases[] = {
      {"own loopback listener", {{kV4Loopback, 8777, self}}, ListenerOwner::Own},
      {"another user's loopback listener", {{kV4Loopback, 8777, 1001}}, ListenerOwner::Other},
      {"another user's IPv4 any", {{kV4Any, 8777, 0}}, ListenerOwner::Other},
      {"another user's IPv6 any, not known whether IPv6-only", {{kV6Any, 8777, 1001}}, ListenerOwner::Other},
      {"another user's dual-stack IPv6 any", {{kV6Any, 8777, 1001, false}}, ListenerOwner::Other},
      {"another user's IPv6-only any", {{kV6Any, 8777, 1001, true}}, ListenerOwner::Unknown},
      {"another user's IPv6-only any beside an own listener",
       {{kV4Loopback, 8777, self}, {kV6Any, 8777, 1001, true}}, ListenerOwner::Own},
      // The text tables do not say, but the kernel lets no dual-stack socket of one user share its
      // port with an IPv4 one of another: that one is IPv6-only.
      {"another user's IPv6 any beside an own listener, from the text tables",
       {{kV4Loopback, 8777, self}, {kV6Any, 8777, 1001}}, ListenerOwner::Own},
      {"another user's IPv4 listener beside an own IPv6 any, from the text tables",
       {{kV4Loopback, 8777, 1001}, {kV6Any, 8777, self}}, ListenerOwner::Other},
      {"another user beside an own dual-stack listener", {{kV6Any, 8777, self, false}, {kV4Loopback, 8777, 1001}},
       ListenerOwner::Other},
      {"other addresses and ports do not count",
       {{kV4Loopback, 8777, self}, {kV6Loopback, 8777, 1001}, {kV4OtherLoopback, 8777, 1001}, {kV4Any, 8778, 1001}},
       ListenerOwner::Own},
      {"nothing listens", {{kV4Loopback, 8778, self}}, ListenerOwner::Unknown},
  };
  for (const auto& c : cases) EXPECT_EQ(loopbackListenerOwner(c.listeners, 8777, self), c.expected) << c.name;
  // 8777 + 65536 would become 8777 again if cut to 16 bits and would wrongly match, so the port
  // must be compared or checked at its full width.
  EXPECT_EQ(loopbackListenerOwner({{kV4Loopback, 8777, self}}, 8777 + 65536, self), ListenerOwner::Unknown);
}

// One netlink message: a header of `type` and `payload`, padded to four bytes; `claimedLength`
// overrides the length that the header states.
std::string netlinkMessage(std::uint16_t type, std::string_view payload, std::uint32_t claimedLength = 0) {
  nlmsghdr header{};
  header.nlmsg_type = type;
  // The stated length covers the header and the payload but not the padding: two bytes of payload
  // give 18, while the message takes up 20. Zero for claimedLength means the true length.
  header.nlmsg_len = claimedLength != 0 ? claimedLength : static_cast<std::uint32_t>(sizeof header + payload.size());
  std::string message(reinterpret_cast<const char*>(&header), sizeof header);
  message += payload;
  // Rounds up to a multiple of four, where a following message has to start: 18 + 3 = 21, and
  // clearing the low two bits leaves 20.
  message.resize((message.size() + 3) & ~std::size_t{3}, '\0');
  return message;
}

// The view points into the argument and is valid only while that object lives; the callers copy
// the bytes at once.
template <typename Payload>
std::string_view bytesOf(const Payload& payload) {
  return {reinterpret_cast<const char*>(&payload), sizeof payload};
}

// A listener as the kernel's dump lists it; `v6Only` adds the attribute that says whether an IPv6
// socket is IPv6-only.
std::string listenerMessage(std::uint8_t family, const Address& address, std::uint16_t port, std::uint32_t uid,
                            std::optional<bool> v6Only = std::nullopt) {
  inet_diag_msg message{};
  message.idiag_family = family;
  message.idiag_state = TCP_LISTEN;
  message.id.idiag_sport = htons(port);
  // An IPv4 socket has its address in the first four bytes of idiag_src, so the last four of the
  // mapped form are copied there and the rest stays zero.
  if (family == AF_INET) std::memcpy(message.id.idiag_src, address.data() + 12, 4);
  else std::memcpy(message.id.idiag_src, address.data(), 16);
  message.idiag_uid = uid;
  std::string payload(bytesOf(message));
  // Another attribute first, as the kernel puts several before this one.
  rtattr other{};
  other.rta_type = INET_DIAG_SHUTDOWN;
  // The length is 5, four bytes of header and one of value, but the attribute takes up 8 with its
  // padding. A reader that moved on by 5 without rounding up would miss the attribute behind it.
  other.rta_len = sizeof other + 1;
  payload += bytesOf(other);
  payload += std::string(4, '\0');
  // Without a value the attribute is left out altogether, and the reader must then report the
  // state as not known, which differs from false.
  if (v6Only) {
    rtattr only{};
    only.rta_type = INET_DIAG_SKV6ONLY;
    only.rta_len = sizeof only + 1;
    payload += bytesOf(only);
    // One byte of value and three of padding. The list of characters keeps the zero bytes, where a
    // string literal would end at the first.
    payload += std::string{*v6Only ? '\1' : '\0', '\0', '\0', '\0'};
  }
  return netlinkMessage(SOCK_DIAG_BY_FAMILY, payload);
}

std::string errorMessage(int error) {
  nlmsgerr answer{};
  // Netlink carries the error as a negative errno, while the cases below expect the positive one
  // back from the reader.
  answer.error = -error;
  return netlinkMessage(NLMSG_ERROR, bytesOf(answer));
}

// A part is one received piece of the kernel's answer, holding any number of messages. Without an
// end message the result is More, so the caller has to read on; an empty part counts as that too.
TEST(ReadListenerDumpPart, CollectsThePortsListenersAndTellsHowTheAnswerEnds) {
  using End = ListenerDumpPart::End;
  const std::string v4 = listenerMessage(AF_INET, kV4Loopback, 8777, 1000);
  const std::string v6 = listenerMessage(AF_INET6, kV6Any, 8777, 1001);
  const std::string v6Only = listenerMessage(AF_INET6, kV6Any, 8777, 1002, true);
  const std::string dualStack = listenerMessage(AF_INET6, kV6Any, 8777, 1003, false);
  // Same address and owner as the first, so the port alone must keep it out of the results.
  const std::string otherPort = listenerMessage(AF_INET, kV4Loopback, 8778, 1000);
  const std::string done = netlinkMessage(NLMSG_DONE, std::string(4, '\0'));
  const struct {
    const char* name;
    std::string part;
    End end;
    int error;
    std::vector<TcpListener> expected;
  } cases[] = {
      {"listeners, the answer goes on", v4 + otherPort + v6, End::More, 0,
       {{kV4Loopback, 8777, 1000}, {kV6Any, 8777, 1001}}},
      {"a listener and the end", v4 + done, End::Done, 0, {{kV4Loopback, 8777, 1000}}},
      {"whether each IPv6 listener is IPv6-only", v6Only + dualStack + done, End::Done, 0,
       {{kV6Any, 8777, 1002, true}, {kV6Any, 8777, 1003, false}}},
      {"a kernel without the family", errorMessage(ENOENT), End::Refused, ENOENT, {}},
      {"not allowed", errorMessage(EPERM), End::Refused, EPERM, {}},
      {"an error answer cut short", netlinkMessage(NLMSG_ERROR, "\xfe\xff"), End::Malformed, 0, {}},
      {"a length past the part", v4 + netlinkMessage(SOCK_DIAG_BY_FAMILY, "", 4096), End::Malformed, 0,
       {{kV4Loopback, 8777, 1000}}},
      {"a length shorter than a header", netlinkMessage(SOCK_DIAG_BY_FAMILY, "", 8), End::Malformed, 0, {}},
      {"a listener message too short to read is skipped", netlinkMessage(SOCK_DIAG_BY_FAMILY, "abcd") + done,
       End::Done, 0, {}},
      {"empty", "", End::More, 0, {}},
  };
  for (const auto& c : cases) {
    std::vector<TcpListener> found;
    // The port goes in as network order, the way idiag_sport holds it. Listeners read before a
    // malformed message stay in `found`, as the case with the claimed length of 4096 shows, so a
    // caller must look at `end` before using them.
    const ListenerDumpPart part = readListenerDumpPart(c.part, htons(8777), found);
    EXPECT_EQ(part.end, c.end) << c.name;
    EXPECT_EQ(part.error, c.error) << c.name;
    EXPECT_EQ(found, c.expected) << c.name;
  }
}

// Any other error leaves open whether the family has listeners, so it must not pass for an empty
// list.
TEST(FamilyMissing, OnlyAKernelWithoutTheFamilyMeansNoListenersOfIt) {
  EXPECT_TRUE(familyMissing(ENOENT));        // no handler for the family: built without it
  EXPECT_TRUE(familyMissing(EAFNOSUPPORT));  // a family the kernel does not support
  EXPECT_FALSE(familyMissing(EPERM));
  EXPECT_FALSE(familyMissing(EINVAL));
  EXPECT_FALSE(familyMissing(0));
}

// A socket listening on 127.0.0.1 with a port chosen by the kernel.
UniqueFd loopbackListener() {
  UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in address{};
  // The port stays zero from the initialization, which makes bind pick a free one; tests running
  // side by side then do not collide.
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // An empty descriptor reports the failure of any of the three calls, and the tests check for it
  // before going on.
  if (!fd || ::bind(fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 ||
      ::listen(fd.get(), 1) != 0) {
    return {};
  }
  return fd;
}

// For IPv4 sockets only, since it reads a sockaddr_in; the IPv6 tests ask for sin6_port
// themselves. The result is wider than a port so that tests can add 65536 to it.
std::int64_t portOf(const UniqueFd& fd) {
  sockaddr_in address{};
  socklen_t length = sizeof address;
  ::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&address), &length);
  return ntohs(address.sin_port);
}

// A socket listening on an IPv6 address at `port` (0: chosen by the kernel); `v6Only` false makes
// it dual-stack.
UniqueFd ipv6Listener(const in6_addr& address, std::int64_t port, bool v6Only) {
  UniqueFd fd(::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0));
  const int only = v6Only ? 1 : 0;
  sockaddr_in6 socketAddress{};
  socketAddress.sin6_family = AF_INET6;
  socketAddress.sin6_addr = address;
  socketAddress.sin6_port = htons(static_cast<std::uint16_t>(port));
  // The option has to be set before bind, and is set for false too because the system's default
  // can be either. An empty result also stands for a machine without IPv6, which lets callers
  // skip.
  if (!fd || ::setsockopt(fd.get(), IPPROTO_IPV6, IPV6_V6ONLY, &only, sizeof only) != 0 ||
      ::bind(fd.get(), reinterpret_cast<const sockaddr*>(&socketAddress), sizeof socketAddress) != 0 ||
      ::listen(fd.get(), 1) != 0) {
    return {};
  }
  return fd;
}

TEST(ListenersOnPort, ListsEachFamilysListenersOnThePortWithAddressAndOwner) {
  const UniqueFd v4 = loopbackListener();
  ASSERT_TRUE(v4);
  const std::int64_t port = portOf(v4);
  // Can share the port with the IPv4 listener because it is IPv6-only. It may be empty where IPv6
  // is missing, hence the condition on the expected entry below.
  const UniqueFd v6 = ipv6Listener(in6addr_loopback, port, true);
  // A connection on the same port is not a listener.
  const UniqueFd client(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(static_cast<std::uint16_t>(port));
  // Succeeds before accept is called, as the kernel completes the handshake for a socket waiting
  // in the backlog.
  ASSERT_EQ(::connect(client.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
  const UniqueFd accepted(::accept4(v4.get(), nullptr, nullptr, SOCK_CLOEXEC));
  ASSERT_TRUE(accepted);

  // The order matters in the comparison: IPv4 listeners come before the IPv6 ones.
  std::vector<TcpListener> expected{{kV4Loopback, static_cast<std::uint16_t>(port), ::geteuid()}};
  if (v6) expected.push_back({kV6Loopback, static_cast<std::uint16_t>(port), ::geteuid(), true});
  EXPECT_EQ(listenersOnPort(port), expected);

  // Neither number is a port that can be listened on. The first would turn into the real port if
  // it were cut to 16 bits, and the list would not be empty.
  EXPECT_EQ(listenersOnPort(port + 65536), std::vector<TcpListener>{});
  EXPECT_EQ(listenersOnPort(0), std::vector<TcpListener>{});
}

TEST(LoopbackListenerOwner, ADualStackListenerIsReachedAndAnIPv6OnlyOneIsNot) {
  const UniqueFd dual = ipv6Listener(in6addr_any, 0, false);
  if (!dual) GTEST_SKIP() << "no IPv6 here";
  sockaddr_in6 address{};
  socklen_t length = sizeof address;
  ::getsockname(dual.get(), reinterpret_cast<sockaddr*>(&address), &length);
  EXPECT_EQ(loopbackListenerOwner(ntohs(address.sin6_port)), ListenerOwner::Own);

  const UniqueFd v6Only = ipv6Listener(in6addr_loopback, 0, true);
  ASSERT_TRUE(v6Only);
  // getsockname overwrites the length with the size it stored, so it is set anew before the second
  // call.
  length = sizeof address;
  ::getsockname(v6Only.get(), reinterpret_cast<sockaddr*>(&address), &length);
  EXPECT_EQ(loopbackListenerOwner(ntohs(address.sin6_port)), ListenerOwner::Unknown);
}

TEST(LoopbackListenerOwner, TellsOwnAndOtherUsersRealListenersApart) {
  const UniqueFd own = loopbackListener();
  ASSERT_TRUE(own);
  EXPECT_EQ(loopbackListenerOwner(portOf(own)), ListenerOwner::Own);

  // Bound but not listening: nothing that a connection could reach.
  UniqueFd bound(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // bind alone already gives the socket a port, so portOf works although listen was never called.
  ASSERT_EQ(::bind(bound.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
  EXPECT_EQ(loopbackListenerOwner(portOf(bound)), ListenerOwner::Unknown);

  if (::geteuid() != 0) GTEST_SKIP() << "a socket of another user needs root";
  // A socket belongs to the file system user of the thread that creates it.
  const uid_t nobody = 65534;
  ::setfsuid(nobody);
  const UniqueFd other = loopbackListener();
  ::setfsuid(::geteuid());
  // Checked after the file system user is back to the effective one; a failing ASSERT returns at
  // once and would otherwise leave the thread as the other user.
  ASSERT_TRUE(other);
  EXPECT_EQ(loopbackListenerOwner(portOf(other)), ListenerOwner::Other);
}

// Reads to the end instead of asking for a size, since files in /proc report a size of zero. A
// file that cannot be opened gives an empty string, which the parser turns into no listeners.
std::string readText(const char* path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Who owns `port`'s listeners as the kernel's text tables tell, the way taken where the socket
// diagnostics cannot be had.
ListenerOwner ownerFromTextTables(std::int64_t port) {
  std::vector<TcpListener> listeners = parseTcpListeners(readText("/proc/net/tcp"), false);
  const std::vector<TcpListener> ipv6 = parseTcpListeners(readText("/proc/net/tcp6"), true);
  // Both families have to be judged together: whether another user's `::` counts depends on an own
  // IPv4 listener on the same port.
  listeners.insert(listeners.end(), ipv6.begin(), ipv6.end());
  return loopbackListenerOwner(listeners, port, ::geteuid());
}

// A listener made by `uid`: a socket belongs to the file system user of the thread that makes it.
template <typename Make>
UniqueFd listenerOf(uid_t uid, Make make) {
  ::setfsuid(uid);
  // The socket has to be created inside this call, between the two changes of user. setfsuid does
  // not report a refusal, so the tests make sure that they run as root first.
  UniqueFd fd = make();
  ::setfsuid(::geteuid());
  return fd;
}

TEST(LoopbackListenerOwner, AnotherUsersIPv6OnlyListenerBesideTheUsersOwnDoesNotCount) {
  if (::geteuid() != 0) GTEST_SKIP() << "a socket of another user needs root";
  const uid_t nobody = 65534;
  const UniqueFd own = loopbackListener();
  ASSERT_TRUE(own);
  const std::int64_t port = portOf(own);
  // The kernel lets it share the port: no IPv4 connection can reach it.
  const UniqueFd v6Only = listenerOf(nobody, [&] { return ipv6Listener(in6addr_any, port, true); });
  if (!v6Only) GTEST_SKIP() << "no IPv6 here";
  EXPECT_EQ(loopbackListenerOwner(port), ListenerOwner::Own);
  // The text has no IPv6-only mark, so this result rests on the own IPv4 listener beside it, while
  // the line above can use the mark from the diagnostics.
  EXPECT_EQ(ownerFromTextTables(port), ListenerOwner::Own);

  // A dual-stack one of another user is reached, and counts, both ways.
  const UniqueFd dual = listenerOf(nobody, [] { return ipv6Listener(in6addr_any, 0, false); });
  // It takes a port of its own, because the kernel would refuse a dual-stack socket of another
  // user on the port used above.
  ASSERT_TRUE(dual);
  sockaddr_in6 address{};
  socklen_t length = sizeof address;
  ::getsockname(dual.get(), reinterpret_cast<sockaddr*>(&address), &length);
  EXPECT_EQ(loopbackListenerOwner(ntohs(address.sin6_port)), ListenerOwner::Other);
  EXPECT_EQ(ownerFromTextTables(ntohs(address.sin6_port)), ListenerOwner::Other);
}

}  // namespace
}  // namespace lumvex
