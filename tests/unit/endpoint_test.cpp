#include "common/Endpoint.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>

namespace lumvex {
namespace {

TEST(ServerURL, IsFormedFromThePortInPlainSignedDecimal) {
  EXPECT_EQ(baseURL(8777), "http://127.0.0.1:8777/");
  EXPECT_EQ(baseURL(9000), "http://127.0.0.1:9000/");
  EXPECT_EQ(baseURL(-1), "http://127.0.0.1:-1/");
  EXPECT_EQ(baseURL(1234567), "http://127.0.0.1:1234567/");
  EXPECT_EQ(serverURL(8777, "/api/info"), "http://127.0.0.1:8777/api/info");
  EXPECT_EQ(serverURL(-5, "/api/quit"), "http://127.0.0.1:-5/api/quit");
}

TEST(IsConnectablePort, AcceptsTheTcpPortsAfterZero) {
  for (const std::int64_t port : {std::int64_t{1}, endpoint::kFirstPort, std::int64_t{65535}}) {
    EXPECT_TRUE(isConnectablePort(port)) << port;
  }
  for (const std::int64_t port : {std::int64_t{0}, std::int64_t{-1}, std::int64_t{65536},
                                  std::numeric_limits<std::int64_t>::min(), std::numeric_limits<std::int64_t>::max()}) {
    EXPECT_FALSE(isConnectablePort(port)) << port;
  }
}

}  // namespace
}  // namespace lumvex
