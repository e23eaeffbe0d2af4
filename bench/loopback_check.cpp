// What the window's check of who serves a loopback address costs per navigation: the decision
// with a real lookup of the port's listener through the kernel's socket diagnostics, for a port
// with this user's listener and for one where nothing listens, each also with many open loopback
// connections in the kernel's tables; and, for comparison, the text tables that the lookup falls
// back on where the diagnostics cannot be had.
//
//   cmake --build build --target lumvex_bench_loopback_check && build/lumvex_bench_loopback_check

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "bridge/NavigationPolicy.hpp"
#include "common/Endpoint.hpp"
#include "common/UniqueFd.hpp"
#include "supervision/ListenerOwner.hpp"

namespace {

constexpr int kRounds = 5000;
constexpr int kTextTableRounds = 200;  // each reads every connection of the machine
constexpr int kConnections = 400;

struct Figures {
  double median;
  double p99;
};

template <typename Check>
Figures measure(Check check, int rounds = kRounds) {
  std::vector<double> micros;
  micros.reserve(static_cast<std::size_t>(rounds));
  for (int i = 0; i < rounds; ++i) {
    const auto start = std::chrono::steady_clock::now();
    check();
    micros.push_back(std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start).count());
  }
  std::sort(micros.begin(), micros.end());
  return {micros[micros.size() / 2], micros[micros.size() * 99 / 100]};
}

lumvex::UniqueFd listenOnLoopback(std::uint16_t& port) {
  lumvex::UniqueFd listener(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  if (::bind(listener.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      ::listen(listener.get(), kConnections) != 0 ||
      ::getsockname(listener.get(), reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    std::perror("listener");
    std::exit(1);
  }
  port = ntohs(address.sin_port);
  return listener;
}

std::vector<lumvex::UniqueFd> connectMany(std::uint16_t port) {
  std::vector<lumvex::UniqueFd> connections;
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(port);
  for (int i = 0; i < kConnections; ++i) {
    lumvex::UniqueFd client(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (::connect(client.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) break;
    connections.push_back(std::move(client));
  }
  return connections;
}

std::string readText(const char* path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

void report(const char* what, const Figures& figures) {
  std::printf("%-62s median %7.1f us   p99 %7.1f us\n", what, figures.median, figures.p99);
}

}  // namespace

int main() {
  rlimit files{};
  if (::getrlimit(RLIMIT_NOFILE, &files) == 0) {
    files.rlim_cur = files.rlim_max;
    ::setrlimit(RLIMIT_NOFILE, &files);
  }
  std::uint16_t port = 0;
  const lumvex::UniqueFd listener = listenOnLoopback(port);
  std::uint16_t idlePort = 0;
  { const lumvex::UniqueFd closed = listenOnLoopback(idlePort); }  // a port that nobody holds now

  const std::string own = lumvex::baseURL(port);
  const std::string nobody = lumvex::baseURL(idlePort);
  const auto lookup = [](std::int64_t p) { return lumvex::loopbackListenerOwner(p); };
  const auto decide = [&](const std::string& uri) {
    return [&uri, &lookup] {
      if (lumvex::decideLoopbackLoad(uri, lumvex::LoadStage::BeforeRequest, lookup) != lumvex::LoopbackLoad::Allow) {
        std::fprintf(stderr, "unexpected refusal of %s\n", uri.c_str());
        std::exit(1);
      }
    };
  };
  const auto textTables = [port] {
    auto listeners = lumvex::parseTcpListeners(readText("/proc/net/tcp"), false);
    const auto ipv6 = lumvex::parseTcpListeners(readText("/proc/net/tcp6"), true);
    listeners.insert(listeners.end(), ipv6.begin(), ipv6.end());
    if (lumvex::loopbackListenerOwner(listeners, port, ::geteuid()) != lumvex::ListenerOwner::Own) std::exit(1);
  };

  std::printf("%d checks each (the text tables %d)\n", kRounds, kTextTableRounds);
  report("decision without lookup (address of another host)", measure(decide(std::string("https://example.com/"))));
  report("decision + lookup, this user's listener", measure(decide(own)));
  report("decision + lookup, nothing listening", measure(decide(nobody)));
  report("text tables instead of the diagnostics", measure(textTables, kTextTableRounds));

  const auto connections = connectMany(port);
  std::printf("with %zu open loopback connections (%zu sockets) to the listener:\n", connections.size(),
              connections.size() * 2);
  report("decision + lookup, this user's listener", measure(decide(own)));
  report("decision + lookup, nothing listening", measure(decide(nobody)));
  report("text tables instead of the diagnostics", measure(textTables, kTextTableRounds));
  return 0;
}
