#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace lumvex {

// Where the shell finds its server: the loopback address, on the first free port of a run of
// kPortCount ports from kFirstPort (LUMVEX_PORT replaces the run with its one port).
namespace endpoint {
inline constexpr const char* kHost = "127.0.0.1";
inline constexpr std::uint32_t kHostIPv4 = 0x7F000001;  // kHost as the number of its IPv4 address
inline constexpr std::int64_t kFirstPort = 8777;
inline constexpr int kPortCount = 14;
// The highest TCP port; port 0 cannot be connected to.
inline constexpr std::int64_t kLastPort = 65535;
}  // namespace endpoint

// A port that a connection can be made to.
inline bool isConnectablePort(std::int64_t port) { return port >= 1 && port <= endpoint::kLastPort; }

// "http://<endpoint::kHost>:<port>" followed by `path`, the port written in plain decimal (with
// a sign when negative), formed afresh at every use.
inline std::string serverURL(std::int64_t port, std::string_view path) {
  std::string url = "http://";
  url += endpoint::kHost;
  url += ':';
  url += std::to_string(port);
  url += path;
  return url;
}

// The server's start page.
inline std::string baseURL(std::int64_t port) { return serverURL(port, "/"); }

}  // namespace lumvex
