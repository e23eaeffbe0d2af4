#include "bridge/NavigationPolicy.hpp"

#include <gtest/gtest.h>

#include <ostream>
#include <string>

namespace lumvex {
namespace {

using enum NavigationVerdict;

struct NavigationCase {
  const char* uri;
  NavigationVerdict expected;
  const char* why;
};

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
        NavigationCase{"http://127.0.0.1./", OpenInBrowserAndCancel,
                       "exact text only (WebKit turns this into 127.0.0.1 before asking)"},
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
        NavigationCase{"http://[::1/", Allow, "unparsable"}));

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

}  // namespace
}  // namespace lumvex
