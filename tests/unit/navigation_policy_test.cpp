#include "bridge/NavigationPolicy.hpp"

#include <gtest/gtest.h>

#include <glib.h>

#include <chrono>
#include <cstdint>
#include <utility>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

namespace lumvex {
namespace {

using enum NavigationVerdict;

struct NavigationCase {
  const char* uri;
  NavigationVerdict expected;
  const char* why;
};

// The quotes make a leading space or an empty address visible in the test output.
void PrintTo(const NavigationCase& c, std::ostream* os) { *os << '"' << c.uri << "\" (" << c.why << ')'; }

class DecideNavigation : public testing::TestWithParam<NavigationCase> {};

TEST_P(DecideNavigation, LoadsOnlyTheLocalServerAndLeavesOtherWebAddressesToTheBrowser) {
  EXPECT_EQ(decideNavigation(GetParam().uri), GetParam().expected) << GetParam().why;
}

INSTANTIATE_TEST_SUITE_P(
    Table, DecideNavigation,
    testing::Values(
        NavigationCase{"http://127.0.0.1:8777/", Allow, "the server's start page"},
        NavigationCase{"https://127.0.0.1:9999/x", Allow, "the port is not looked at"},
        NavigationCase{"http://127.0.0.1/", Allow, "no port at all"},
        NavigationCase{"http://example.com@127.0.0.1/", Allow, "user-info is not the host"},
        NavigationCase{"http://127.0.0.1:8777/%zz?q=100%", Allow, "a stray '%' does not hide the host"},
        NavigationCase{"https://example.com/", OpenInBrowserAndCancel, "another host"},
        NavigationCase{"http://127.0.0.1.example.com/", OpenInBrowserAndCancel, "a host that only starts like it"},
        NavigationCase{"http://127.0.0.1@example.com/", OpenInBrowserAndCancel, "127.0.0.1 as user-info"},
        NavigationCase{"http://localhost:8777/", OpenInBrowserAndCancel, "localhost is another host name"},
        NavigationCase{"http://[::1]:8777/", OpenInBrowserAndCancel, "the IPv6 loopback is another host"},
        // Other spellings of 127.0.0.1, as WebKit reads them.
        NavigationCase{"http://127.0.0.1./", Allow, "a trailing dot"},
        NavigationCase{"http://127.1:8777/", Allow, "fewer than four parts"},
        NavigationCase{"HTTP://0X7F.1/", Allow, "hexadecimal, any case"},
        NavigationCase{"http://0177.0.0.1/", Allow, "octal"},
        NavigationCase{"http://2130706433/", Allow, "one 32-bit number"},
        NavigationCase{"http://%31%32%37.0.0.1/", Allow, "escaped digits"},
        NavigationCase{"http://\xef\xbc\x91\xef\xbc\x92\xef\xbc\x97\xe3\x80\x82" "0.0.1/", Allow,
                       "full-width digits and an ideographic full stop"},
        NavigationCase{" http:127.0.0.1:8777/", Allow, "a leading space, no slashes"},
        // Spellings that WebKit reads as another host.
        NavigationCase{"http://example.com\\@127.0.0.1/", OpenInBrowserAndCancel, "a backslash ends the authority"},
        NavigationCase{" https://example.com/", OpenInBrowserAndCancel, "a leading space"},
        NavigationCase{"ht\ttps://example.com/", OpenInBrowserAndCancel, "a tab inside the scheme"},
        NavigationCase{"http:example.com", OpenInBrowserAndCancel, "no slashes"},
        NavigationCase{"http://0x7f.1.example.com/", OpenInBrowserAndCancel, "a name that starts with a number"},
        NavigationCase{"http://127.0.0.256/", OpenInBrowserAndCancel, "a part out of range (an invalid address)"},
        NavigationCase{"http://1.127.0.0.1/", OpenInBrowserAndCancel, "five parts (an invalid address)"},
        // GUri lower-cases the scheme but keeps the host as written; WebKit lower-cases both
        // before the policy sees them. Either way another host's web address leaves the window.
        NavigationCase{"HTTP://EXAMPLE.COM/", OpenInBrowserAndCancel, "the scheme's case does not matter"},
        // WebKit keeps a '%' that starts no escape; GUri alone would refuse the whole address
        // and let a foreign page load in the window.
        NavigationCase{"https://example.com/?discount=100%", OpenInBrowserAndCancel, "stray '%' in the query"},
        NavigationCase{"https://example.com/%zz", OpenInBrowserAndCancel, "stray '%' in the path"},
        NavigationCase{"http://a%zz@example.com/#50%", OpenInBrowserAndCancel, "stray '%' in user-info and fragment"},
        NavigationCase{"http://127.0.0.1;.example.com/", OpenInBrowserAndCancel,
                       "';' is part of the host, as WebKit reads it"},
        NavigationCase{"about:blank", Allow, "no host"},
        NavigationCase{"data:text/html,hi", Allow, "no host: the failure page is loaded like this"},
        NavigationCase{"mailto:a@b.c", Allow, "no host"},
        NavigationCase{"file:///etc/passwd", Allow, "empty host"},
        NavigationCase{"http://", Allow, "empty host"},
        NavigationCase{"ftp://example.com/", Allow, "another scheme with a host"},
        NavigationCase{"ws://example.com/", Allow, "only http and https go to the browser"},
        NavigationCase{"", Allow, "no address"},
        NavigationCase{"garbage", Allow, "not an address"},
        NavigationCase{"http://[::1/", OpenInBrowserAndCancel, "a malformed web address of another host"}));

struct NewWindowCase {
  const char* uri;
  bool expected;
};

void PrintTo(const NewWindowCase& c, std::ostream* os) { *os << '"' << c.uri << '"'; }

class NewWindowAddress : public testing::TestWithParam<NewWindowCase> {};

TEST_P(NewWindowAddress, GoesToTheDesktopOnlyForWebAndMailAddresses) {
  EXPECT_EQ(mayOpenNewWindowAddress(GetParam().uri), GetParam().expected);
}

INSTANTIATE_TEST_SUITE_P(
    Table, NewWindowAddress,
    testing::Values(NewWindowCase{"https://example.com/", true},
                    NewWindowCase{"http://127.0.0.1:8777/help", true},  // the local server too
                    NewWindowCase{"HTTPS://EXAMPLE.COM/", true},
                    NewWindowCase{"https://example.com/?discount=100%", true},
                    NewWindowCase{"mailto:a@b.c", true},
                    NewWindowCase{"file:///etc/passwd", false},
                    NewWindowCase{"javascript:alert(1)", false},
                    NewWindowCase{"lumvex://settings", false},
                    NewWindowCase{"ftp://example.com/", false},
                    NewWindowCase{"data:text/html,hi", false},
                    NewWindowCase{"about:blank", false},
                    NewWindowCase{"blob:http://127.0.0.1:8777/0b7f", false},
                    NewWindowCase{"https+evil://example.com/", false},
                    NewWindowCase{"mailto", false},
                    NewWindowCase{"", false},
                    NewWindowCase{"garbage", false},
                    NewWindowCase{"http://[::1/", false}));

// Who serves a loopback address: the port that the address is read to, and the verdict when that
// port's listener is another user's. A listener lookup that is asked about anything else fails
// the case.
struct ServedByCase {
  const char* uri;
  std::optional<std::int64_t> asked;  // the port whose listener is looked up; none: not looked up
  // One value serves both stages, because a listener of another user is refused before the request
  // and on the response alike.
  LoopbackLoad expected;              // with another user's listener on that port
  const char* why;
};

void PrintTo(const ServedByCase& c, std::ostream* os) { *os << '"' << c.uri << "\" (" << c.why << ')'; }

class LoopbackServedBy : public testing::TestWithParam<ServedByCase> {};

TEST_P(LoopbackServedBy, LooksUpTheListenerOfThePortThatWebKitConnectsTo) {
  for (const LoadStage stage : {LoadStage::BeforeRequest, LoadStage::OnResponse}) {
    // A list rather than a single value, so that a second lookup or an unexpected one also fails
    // the comparison.
    std::vector<std::int64_t> asked;
    const auto verdict = decideLoopbackLoad(GetParam().uri, stage, [&](std::int64_t port) {
      asked.push_back(port);
      // This owner is refused at both stages, so Allow in a row can come only from an address that
      // needs no check, and Refuse without a recorded port only from the address itself.
      return ListenerOwner::Other;
    });
    EXPECT_EQ(verdict, GetParam().expected) << GetParam().why;
    // The braces around the port build a list with that one element, not a list of that many
    // elements; a row without a port expects an empty list.
    EXPECT_EQ(asked, GetParam().asked ? std::vector{*GetParam().asked} : std::vector<std::int64_t>{})
        << GetParam().why;
  }
}

constexpr LoopbackLoad kAllow = LoopbackLoad::Allow;
constexpr LoopbackLoad kRefuse = LoopbackLoad::Refuse;

// The rows fall into three groups. A loopback web address is looked up by the port it connects to:
// 09100 and 91, tab, 00 both read as 9100, and a missing or empty port gives the scheme's default,
// 80 or 443. An invalid port is refused without a lookup: 65536 is one past the largest, and the
// twenty nines exceed 64 bits, so a sum that wrapped could land on a real port. The rest is
// allowed without a lookup, because it is not a page fetched from 127.0.0.1.
INSTANTIATE_TEST_SUITE_P(
    Table, LoopbackServedBy,
    testing::Values(
        ServedByCase{"http://127.0.0.1:9100/", 9100, kRefuse, "the start page"},
        ServedByCase{"http://127.0.0.1:9100/?step=2#top", 9100, kRefuse, "with a query and a fragment"},
        ServedByCase{"http://127.0.0.1:9100?x", 9100, kRefuse, "'?' ends the port"},
        ServedByCase{"http://127.0.0.1:9100\\x", 9100, kRefuse, "'\\' ends the port"},
        ServedByCase{"http://127.1:09100/", 9100, kRefuse, "another spelling of the host, leading zeros"},
        ServedByCase{"HTTP://0X7F.1:9100/", 9100, kRefuse, "hexadecimal host, any case"},
        ServedByCase{"http://a:b@127.0.0.1:9100/", 9100, kRefuse, "a ':' in the user-info is not the port's"},
        ServedByCase{"http://127.0.0.1:91\t00/", 9100, kRefuse, "a tab inside the port is dropped"},
        ServedByCase{"http://127.0.0.1/", 80, kRefuse, "http's default port"},
        ServedByCase{"http://127.0.0.1:/", 80, kRefuse, "an empty port is the default"},
        ServedByCase{"https://127.0.0.1/", 443, kRefuse, "https's default port"},
        ServedByCase{"https://127.0.0.1:9100/", 9100, kRefuse, "https on a port"},
        // A port that makes the address invalid: nobody is asked, and it is not loaded.
        ServedByCase{"http://127.0.0.1:65536/", std::nullopt, kRefuse, "beyond the last port"},
        ServedByCase{"http://127.0.0.1:99999999999999999999/", std::nullopt, kRefuse, "far beyond it"},
        ServedByCase{"http://127.0.0.1:91a/", std::nullopt, kRefuse, "not a number"},
        ServedByCase{"http://127.0.0.1:-1/", std::nullopt, kRefuse, "a sign"},
        // Addresses that never load from a loopback listener in the window.
        ServedByCase{"http://localhost:9100/", std::nullopt, kAllow, "goes to the browser"},
        ServedByCase{"http://[::1]:9100/", std::nullopt, kAllow, "goes to the browser"},
        ServedByCase{"http://127.0.0.2:9100/", std::nullopt, kAllow, "goes to the browser"},
        ServedByCase{"http://127.0.0.1.example.com:9100/", std::nullopt, kAllow, "goes to the browser"},
        ServedByCase{"about:blank", std::nullopt, kAllow, "the failure page"},
        ServedByCase{"data:text/html,hi", std::nullopt, kAllow, "no network"},
        ServedByCase{"blob:http://127.0.0.1:9100/0b7f", std::nullopt, kAllow, "a page's own data, no network"},
        ServedByCase{"ws://127.0.0.1:9100/", std::nullopt, kAllow, "not a page"},
        ServedByCase{"", std::nullopt, kAllow, "no address"}));

// Unknown is the owner for which the stage matters: before the request nobody is there to receive
// it, but a response proves that something answered, and a listener that cannot be found by then
// cannot be attributed to this user.
TEST(LoopbackLoadStages, OnlyThisUsersListenerServesAndNobodysOnlyBeforeTheRequest) {
  struct Case {
    ListenerOwner owner;
    LoadStage stage;
    LoopbackLoad expected;
  };
  // Each of the three owners appears with both stages, six rows in all; a further owner value
  // would need two more.
  const Case cases[] = {
      {ListenerOwner::Own, LoadStage::BeforeRequest, kAllow},
      {ListenerOwner::Own, LoadStage::OnResponse, kAllow},
      {ListenerOwner::Other, LoadStage::BeforeRequest, kRefuse},
      {ListenerOwner::Other, LoadStage::OnResponse, kRefuse},
      // Nothing listens: the request simply fails; a response from there is not shown.
      {ListenerOwner::Unknown, LoadStage::BeforeRequest, kAllow},
      {ListenerOwner::Unknown, LoadStage::OnResponse, kRefuse},
  };
  for (const Case& c : cases) {
    // The lookup ignores the port, which the table above already checks, and returns the row's
    // owner, so the verdict depends on owner and stage alone.
    EXPECT_EQ(decideLoopbackLoad("http://127.0.0.1:8777/", c.stage, [&](std::int64_t) { return c.owner; }),
              c.expected)
        << "owner " << static_cast<int>(c.owner) << ", stage " << static_cast<int>(c.stage);
  }
}

// The desktop-open limit on a clock of the test's own: times are seconds from an arbitrary start.
TEST(RateLimit, AllowsABurstThenOnePerIntervalAndRefusalsUseNothing) {
  const struct {
    const char* name;
    std::vector<std::pair<double, bool>> attempts;  // (time, allowed)
  } cases[] = {
      {"a burst of three at once, the fourth refused", {{0, true}, {0, true}, {0, true}, {0, false}}},
      {"one more each interval after a burst",
       {{0, true}, {0, true}, {0, true}, {1.9, false}, {2, true}, {2, false}, {4, true}}},
      // A page that keeps asking gets no more than one per interval, however often it asks.
      {"refused attempts do not put the next one off",
       {{0, true}, {0, true}, {0, true}, {0.5, false}, {1, false}, {1.5, false}, {2, true}}},
      {"after a long pause the burst is whole again, not more",
       {{0, true}, {100, true}, {100, true}, {100, true}, {100, false}}},
      {"spread out, every one is allowed", {{0, true}, {2, true}, {4, true}, {6, true}, {8, true}}},
  };
  for (const auto& c : cases) {
    RateLimit limit(3, std::chrono::seconds(2));
    const RateLimit::Clock::time_point start{std::chrono::hours(1)};
    for (const auto& [at, allowed] : c.attempts) {
      const auto now = start + std::chrono::duration_cast<RateLimit::Clock::duration>(std::chrono::duration<double>(at));
      EXPECT_EQ(limit.take(now), allowed) << c.name << " at " << at;
    }
  }
}

TEST(DownloadSaveName, KeepsANameWithinOneFolderThatTheUserSees) {
  const struct {
    std::string_view suggested;
    std::string expected;
  } cases[] = {
      {"report.pdf", "report.pdf"},
      {"Výkaz 2024 – jún.xlsx", "Výkaz 2024 – jún.xlsx"},
      {"../../.bashrc", "_.._.bashrc"},
      {".hidden", "hidden"},
      {"a/b\\c", "a_b\\c"},
      {"line\nbreak\ttab\x7f", "line_break_tab_"},
      {"  spaced  ", "spaced"},
      {"", "súbor"},
      {"...", "súbor"},
      {"bad \xff byte", "bad \xef\xbf\xbd byte"},
      {std::string_view("nul\0inside", 10), "nul\xef\xbf\xbdinside"},  // as invalid UTF-8
  };
  for (const auto& c : cases) EXPECT_EQ(downloadSaveName(c.suggested), c.expected) << c.suggested;
  // At most 255 bytes, cut at a character's end.
  EXPECT_EQ(downloadSaveName(std::string(300, 'a')), std::string(255, 'a'));
  const std::string wide = downloadSaveName(std::string(200, 'a') + std::string(40, '\0') + "ľľľľľľľľľľľľľľľľľľľľ");
  EXPECT_LE(wide.size(), 255U);
  EXPECT_TRUE(g_utf8_validate(wide.data(), static_cast<gssize>(wide.size()), nullptr));
  const std::string accents = downloadSaveName("a" + std::string(127, '\0') + std::string(70, 'x') + "ľľľľľľľľľľľľľľľľľľľľľľľľľľľľ");
  EXPECT_LE(accents.size(), 255U);
  EXPECT_TRUE(g_utf8_validate(accents.data(), static_cast<gssize>(accents.size()), nullptr));
}

}  // namespace
}  // namespace lumvex
