#include <gtest/gtest.h>

#include "shell/FailedLoad.hpp"

namespace lumvex {
namespace {

TEST(FailedLoad, OnlyANetworkErrorOfTheAppsOwnOriginEndsOnTheFailurePage) {
  constexpr auto Keep = FailedLoadOutcome::KeepWindow;
  constexpr auto Fail = FailedLoadOutcome::ShowFailurePage;
  const struct {
    const char* uri;
    LoadFailure failure;
    FailedLoadOutcome expected;
  } cases[] = {
      {"http://127.0.0.1:8780/", LoadFailure::Network, Fail},
      {"http://127.0.0.1:8780", LoadFailure::Network, Fail},
      {"http://127.0.0.1:8780/settings/page?x=1#y", LoadFailure::Network, Fail},
      {"http://127.0.0.1:8780?q", LoadFailure::Network, Fail},
      {"http://127.0.0.1:8780#top", LoadFailure::Network, Fail},
      // Replaced by another load, or refused by the navigation policy (which shows the page itself).
      {"http://127.0.0.1:8780/", LoadFailure::Cancelled, Keep},
      {"http://127.0.0.1:8780/", LoadFailure::RefusedByPolicy, Keep},
      {"http://127.0.0.1:8780/file.bin", LoadFailure::Other, Keep},
      // Not the app's origin: another port (also one that only starts with the app's digits),
      // another host, another scheme, the shell's own blank and failure pages.
      {"http://127.0.0.1:8781/", LoadFailure::Network, Keep},
      {"http://127.0.0.1:87801/", LoadFailure::Network, Keep},
      {"http://127.0.0.1:8780.evil/", LoadFailure::Network, Keep},
      {"http://127.0.0.1:8780@example.com/", LoadFailure::Network, Keep},
      {"https://127.0.0.1:8780/", LoadFailure::Network, Keep},
      {"http://localhost:8780/", LoadFailure::Network, Keep},
      {"about:blank", LoadFailure::Network, Keep},
      {"", LoadFailure::Network, Keep},
  };
  for (const auto& c : cases) EXPECT_EQ(decideFailedLoad(c.uri, 8780, c.failure), c.expected) << c.uri;
}

}  // namespace
}  // namespace lumvex
