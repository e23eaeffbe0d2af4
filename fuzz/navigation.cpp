// decideNavigation against WebKit's own reading of the address. WebKit hands the policy the
// canonical form of what a page asked for (127.1, 0x7f.1, 2130706433, "127.0.0.1." and
// %-escaped or full-width digits all become 127.0.0.1; schemes and hosts lower-cased), so:
//  - the decision on an address equals the decision on its canonical form;
//  - on a canonical form, an http or https address loads inside exactly when its host is
//    127.0.0.1, and every other address loads inside;
//  - a new window's address goes to the desktop only when WebKit reads its scheme as http, https
//    or mailto;
//  - for an address that loads inside from 127.0.0.1, the listener looked up is the one on the
//    port that WebKit connects to: the canonical form's port, or the scheme's default.
// The canonical form comes from WebKit itself: WebKitURIRequest runs WebKit's URL parser in this
// process, with no web process and no display. Addresses WebKit finds invalid are never loaded
// nor opened, so nothing is checked for them.

#include <webkit2/webkit2.h>

#include <cstdint>
#include <optional>
#include <vector>
#include <string>
#include <string_view>

#include "FuzzSupport.hpp"
#include "bridge/NavigationPolicy.hpp"
#include "common/GPtr.hpp"

namespace {

using lumvex::NavigationVerdict;
using lumvex::fuzz::printable;
using lumvex::fuzz::require;

// WebKit's string for the address. The request reads its argument as Latin-1, so bytes past
// ASCII are handed over %-escaped: that is how WebKit treats UTF-8 in a page's address anyway
// (escaped in path, query and fragment; unescaped and mapped to ASCII in the host).
std::string webkitString(std::string_view address) {
  std::string escaped;
  for (const unsigned char c : address) {
    if (c < 0x80) {
      escaped.push_back(static_cast<char>(c));
    } else {
      static constexpr char kHex[] = "0123456789ABCDEF";
      escaped += {'%', kHex[c >> 4], kHex[c & 15]};
    }
  }
  const lumvex::GObjectPtr<WebKitURIRequest> request(webkit_uri_request_new(escaped.c_str()));
  return webkit_uri_request_get_uri(request.get());
}

// The canonical form, or nothing when WebKit finds the address invalid. An invalid address comes
// back as it was given, so a leading space tells them apart: WebKit strips it from a valid one.
std::optional<std::string> canonicalForm(std::string_view address) {
  std::string canonical = webkitString(address);
  if (webkitString(" " + std::string(address)) != canonical) return std::nullopt;
  return canonical;
}

// Scheme and host of a canonical address, read directly: lower-case scheme up to ':', and for
// "scheme://" the authority up to '/', '?' or '#', less user-info and port.
std::string schemeOf(std::string_view canonical) {
  const auto colon = canonical.find(':');
  return colon == std::string_view::npos ? std::string() : std::string(canonical.substr(0, colon));
}

std::string hostOf(std::string_view canonical) {
  const auto start = canonical.find("://");
  if (start == std::string_view::npos) return {};
  std::string_view authority = canonical.substr(start + 3);
  authority = authority.substr(0, authority.find_first_of("/?#"));
  if (const auto at = authority.rfind('@'); at != std::string_view::npos) authority.remove_prefix(at + 1);
  if (authority.starts_with('[')) return std::string(authority.substr(0, authority.find(']') + 1));
  return std::string(authority.substr(0, authority.find(':')));
}

// The port of a canonical web address: as written after the host, else the scheme's default
// (which the canonical form leaves out).
std::int64_t portOf(std::string_view canonical, const std::string& scheme) {
  const auto start = canonical.find("://");
  std::string_view authority = canonical.substr(start + 3);
  authority = authority.substr(0, authority.find_first_of("/?#"));
  if (const auto at = authority.rfind('@'); at != std::string_view::npos) authority.remove_prefix(at + 1);
  const auto colon = authority.find(':');
  if (colon == std::string_view::npos) return scheme == "https" ? 443 : 80;
  return std::stoll(std::string(authority.substr(colon + 1)));
}

// The ports whose listener the loopback check looks up for `address`.
std::vector<std::int64_t> portsAsked(std::string_view address) {
  std::vector<std::int64_t> asked;
  lumvex::decideLoopbackLoad(address, lumvex::LoadStage::BeforeRequest, [&](std::int64_t port) {
    asked.push_back(port);
    return lumvex::ListenerOwner::Own;
  });
  return asked;
}

const char* name(NavigationVerdict verdict) {
  return verdict == NavigationVerdict::Allow ? "Allow" : "OpenInBrowserAndCancel";
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // Addresses reach the policy as C strings.
  std::string_view address(reinterpret_cast<const char*>(data), size);
  address = address.substr(0, address.find('\0'));

  const auto canonical = canonicalForm(address);
  if (!canonical) return 0;

  if (lumvex::mayOpenNewWindowAddress(address)) {
    const std::string scheme = schemeOf(*canonical);
    require(scheme == "http" || scheme == "https" || scheme == "mailto",
            "only web and mail addresses go to the desktop", printable(address) + " reads as " + printable(*canonical));
  }

  const NavigationVerdict onCanonical = lumvex::decideNavigation(*canonical);
  const std::string scheme = schemeOf(*canonical);
  const bool web = scheme == "http" || scheme == "https";
  const NavigationVerdict expected =
      !web || hostOf(*canonical) == "127.0.0.1" ? NavigationVerdict::Allow : NavigationVerdict::OpenInBrowserAndCancel;
  const std::string detail = printable(address) + " canonical " + printable(*canonical);
  require(onCanonical == expected, "on a canonical address, only 127.0.0.1 of the web addresses loads inside",
          detail + ": " + name(onCanonical) + ", expected " + name(expected));

  const NavigationVerdict onAddress = lumvex::decideNavigation(address);
  require(onAddress == onCanonical, "an address and its canonical form get the same decision",
          detail + ": " + name(onAddress) + " and " + name(onCanonical));

  const std::vector<std::int64_t> expectedPorts =
      web && hostOf(*canonical) == "127.0.0.1" ? std::vector{portOf(*canonical, scheme)} : std::vector<std::int64_t>{};
  for (const std::string_view checked : {std::string_view(*canonical), address}) {
    require(portsAsked(checked) == expectedPorts, "the loopback check looks up the port that WebKit connects to",
            detail + ": looked up at " + printable(checked));
  }
  return 0;
}
