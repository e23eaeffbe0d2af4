#include "supervision/StartWait.hpp"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <thread>

#include "common/UniqueFd.hpp"

namespace lumvex {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// A TCP socket bound to `address` (port 0: one the kernel picks), listening or not.
UniqueFd boundSocket(std::uint32_t address, std::uint16_t port, bool listen) {
  UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  const int on = 1;
  ::setsockopt(fd.get(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  sockaddr_in where{};
  where.sin_family = AF_INET;
  where.sin_addr.s_addr = htonl(address);
  where.sin_port = htons(port);
  if (::bind(fd.get(), reinterpret_cast<const sockaddr*>(&where), sizeof where) != 0) return UniqueFd();
  if (listen && ::listen(fd.get(), 4) != 0) return UniqueFd();
  return fd;
}

std::uint16_t portOf(const UniqueFd& fd) {
  sockaddr_in where{};
  socklen_t length = sizeof where;
  ::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&where), &length);
  return ntohs(where.sin_port);
}

// A loopback port that nothing uses right now.
std::uint16_t unusedPort() {
  const UniqueFd probe = boundSocket(INADDR_LOOPBACK, 0, false);
  return portOf(probe);
}

TEST(LoopbackListening, SeesASocketListeningOnLoopbackUntilItCloses) {
  UniqueFd listener = boundSocket(INADDR_LOOPBACK, 0, true);
  ASSERT_TRUE(listener);
  const std::uint16_t port = portOf(listener);
  EXPECT_TRUE(loopbackListening(port));
  listener.reset();
  EXPECT_FALSE(loopbackListening(port));
}

TEST(LoopbackListening, SeesASocketListeningOnEveryAddress) {
  const UniqueFd listener = boundSocket(INADDR_ANY, 0, true);
  ASSERT_TRUE(listener);
  EXPECT_TRUE(loopbackListening(portOf(listener)));
}

TEST(LoopbackListening, ABoundSocketThatDoesNotListenIsNotSeen) {
  const UniqueFd bound = boundSocket(INADDR_LOOPBACK, 0, false);
  ASSERT_TRUE(bound);
  EXPECT_FALSE(loopbackListening(portOf(bound)));
}

TEST(LoopbackListening, ASocketOnAnotherLoopbackAddressIsNotSeen) {
  // 127.0.0.2 is loopback too, but a connection to 127.0.0.1 never reaches it.
  const UniqueFd listener = boundSocket(INADDR_LOOPBACK + 1, 0, true);
  if (!listener) GTEST_SKIP() << "127.0.0.2 cannot be bound here";
  EXPECT_FALSE(loopbackListening(portOf(listener)));
}

TEST(LoopbackListening, PortsOutOfRangeAreNeverListening) {
  EXPECT_FALSE(loopbackListening(0));
  EXPECT_FALSE(loopbackListening(-1));
  EXPECT_FALSE(loopbackListening(65536));
}

TEST(StartWaitPause, RunsItsFullLengthWhenSomethingListensAlready) {
  const UniqueFd listener = boundSocket(INADDR_LOOPBACK, 0, true);
  ASSERT_TRUE(listener);
  const auto start = Clock::now();
  startWaitPause(portOf(listener), 150ms);
  EXPECT_GE(Clock::now() - start, 150ms);
}

TEST(StartWaitPause, RunsItsFullLengthWhileNothingListens) {
  const auto start = Clock::now();
  startWaitPause(unusedPort(), 150ms);
  EXPECT_GE(Clock::now() - start, 150ms);
}

TEST(StartWaitPause, EndsOnceTheServerListens) {
  const std::uint16_t port = unusedPort();
  std::atomic<bool> listening = false;
  UniqueFd listener;
  std::thread server([&] {
    std::this_thread::sleep_for(100ms);
    listener = boundSocket(INADDR_LOOPBACK, port, true);
    listening = static_cast<bool>(listener);
  });
  // Far longer than the server takes: a pause that ran its full length would end long after.
  const auto start = Clock::now();
  startWaitPause(port, 30s);
  const auto waited = Clock::now() - start;
  server.join();
  ASSERT_TRUE(listening) << "port " << port << " was taken meanwhile";
  EXPECT_LT(waited, 20s) << "the pause ran on after the server began to listen";
}

}  // namespace
}  // namespace lumvex
