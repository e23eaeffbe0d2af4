#include "bridge/NavigationPolicy.hpp"

#include "common/Endpoint.hpp"
#include "common/GPtr.hpp"

#include <glib.h>
#include <unicode/uidna.h>

#include <algorithm>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace lumvex {
namespace {

bool isHexDigit(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  return (c | 0x20) - 'a' + 10;
}

bool isAsciiAlpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool isAsciiDigit(char c) { return c >= '0' && c <= '9'; }
char asciiLower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + ('a' - 'A')) : c; }

// The address as the web's URL rules read it before anything else: without leading and trailing
// C0 controls and spaces, and without any tab or newline.
std::string withoutIgnoredCharacters(std::string_view uri) {
  const auto ignoredAtEnds = [](char c) { return static_cast<unsigned char>(c) <= 0x20; };
  while (!uri.empty() && ignoredAtEnds(uri.front())) uri.remove_prefix(1);
  while (!uri.empty() && ignoredAtEnds(uri.back())) uri.remove_suffix(1);
  std::string cleaned;
  cleaned.reserve(uri.size());
  for (const char c : uri) {
    if (c != '\t' && c != '\n' && c != '\r') cleaned.push_back(c);
  }
  return cleaned;
}

// The lower-cased scheme, when the address starts with one.
std::optional<std::string> schemeOf(std::string_view address) {
  if (address.empty() || !isAsciiAlpha(address.front())) return std::nullopt;
  std::string scheme;
  for (const char c : address) {
    if (c == ':') return scheme;
    if (!isAsciiAlpha(c) && !isAsciiDigit(c) && c != '+' && c != '-' && c != '.') return std::nullopt;
    scheme.push_back(asciiLower(c));
  }
  return std::nullopt;
}

// The host and port of an http or https address (after "scheme:") as written: past any run of
// slashes and backslashes, the authority ends at '/', '\\', '?' or '#'; the host follows its last
// '@' and ends at a ':' outside brackets, which starts the port.
struct WrittenAuthority {
  std::string_view host;
  std::optional<std::string_view> port;  // the text after the host's ':', when there is one
};

WrittenAuthority writtenAuthority(std::string_view rest) {
  while (!rest.empty() && (rest.front() == '/' || rest.front() == '\\')) rest.remove_prefix(1);
  std::string_view authority = rest.substr(0, rest.find_first_of("/\\?#"));
  if (const auto at = authority.rfind('@'); at != std::string_view::npos) authority.remove_prefix(at + 1);
  bool inBrackets = false;
  for (std::size_t i = 0; i < authority.size(); ++i) {
    if (authority[i] == '[') inBrackets = true;
    if (authority[i] == ']') inBrackets = false;
    if (authority[i] == ':' && !inBrackets) return {authority.substr(0, i), authority.substr(i + 1)};
  }
  return {authority, std::nullopt};
}

std::string percentDecoded(std::string_view text) {
  std::string decoded;
  decoded.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '%' && i + 2 < text.size() && isHexDigit(text[i + 1]) && isHexDigit(text[i + 2])) {
      decoded.push_back(static_cast<char>(hexValue(text[i + 1]) * 16 + hexValue(text[i + 2])));
      i += 2;
    } else {
      decoded.push_back(text[i]);
    }
  }
  return decoded;
}

// A host name in ASCII: lower-cased, and beyond ASCII mapped by UTS #46 as browsers do (full-width
// digits and ideographic full stops become ASCII digits and dots). Nothing when it cannot be mapped.
std::optional<std::string> asciiHost(const std::string& host) {
  bool ascii = true;
  for (const char c : host) ascii = ascii && static_cast<unsigned char>(c) < 0x80;
  if (ascii) {
    std::string lowered = host;
    for (char& c : lowered) c = asciiLower(c);
    return lowered;
  }
  struct IdnaClose {
    void operator()(UIDNA* idna) const noexcept { uidna_close(idna); }
  };
  UErrorCode status = U_ZERO_ERROR;
  const std::unique_ptr<UIDNA, IdnaClose> idna(uidna_openUTS46(
      UIDNA_CHECK_BIDI | UIDNA_CHECK_CONTEXTJ | UIDNA_NONTRANSITIONAL_TO_UNICODE | UIDNA_NONTRANSITIONAL_TO_ASCII,
      &status));
  if (U_FAILURE(status) || host.size() > INT32_MAX / 4) return std::nullopt;
  std::string mapped(host.size() * 4 + 16, '\0');
  UIDNAInfo info = UIDNA_INFO_INITIALIZER;
  const int32_t length = uidna_nameToASCII_UTF8(idna.get(), host.data(), static_cast<int32_t>(host.size()),
                                                mapped.data(), static_cast<int32_t>(mapped.size()), &info, &status);
  // Mapping errors are not looked at: a host that the web's rules refuse makes the address
  // invalid, and WebKit loads no invalid address.
  if (U_FAILURE(status)) return std::nullopt;
  mapped.resize(static_cast<std::size_t>(length));
  return mapped;
}

// One part of an IPv4 address: decimal, hexadecimal after "0x", octal after a leading 0.
// Values beyond 32 bits are kept at 2^32, which is out of range for every part.
std::optional<std::uint64_t> ipv4Number(std::string_view part) {
  if (part.empty()) return std::nullopt;
  unsigned radix = 10;
  if (part.size() >= 2 && part[0] == '0' && (part[1] == 'x' || part[1] == 'X')) {
    radix = 16;
    part.remove_prefix(2);
  } else if (part.size() >= 2 && part[0] == '0') {
    radix = 8;
    part.remove_prefix(1);
  }
  std::uint64_t value = 0;
  for (const char c : part) {
    unsigned digit = 0;
    if (isAsciiDigit(c)) {
      digit = static_cast<unsigned>(c - '0');
    } else if (radix == 16 && isHexDigit(c)) {
      digit = static_cast<unsigned>(hexValue(c));
    } else {
      return std::nullopt;
    }
    if (digit >= radix) return std::nullopt;
    value = std::min<std::uint64_t>(value * radix + digit, std::uint64_t{1} << 32);
  }
  return value;
}

std::vector<std::string_view> dottedParts(std::string_view host) {
  std::vector<std::string_view> parts;
  for (std::size_t start = 0;;) {
    const auto dot = host.find('.', start);
    parts.push_back(host.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start));
    if (dot == std::string_view::npos) return parts;
    start = dot + 1;
  }
}

// The IPv4 address that a host name stands for, when its last label is a number (then it is
// an IPv4 address or the address is invalid): 127.1, 0x7f.1, 2130706433 and "127.0.0.1." all
// stand for 127.0.0.1.
std::optional<std::uint32_t> ipv4Address(std::string_view host) {
  auto parts = dottedParts(host);
  if (parts.size() > 1 && parts.back().empty()) parts.pop_back();
  const std::string_view last = parts.back();
  bool endsInNumber = !last.empty();
  for (const char c : last) endsInNumber = endsInNumber && isAsciiDigit(c);
  if (!endsInNumber && !ipv4Number(last)) return std::nullopt;

  if (parts.size() > 4) return std::nullopt;
  std::uint64_t address = 0;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    const auto number = ipv4Number(parts[i]);
    if (!number) return std::nullopt;
    const bool isLast = i + 1 == parts.size();
    const std::uint64_t limit = isLast ? std::uint64_t{1} << (8 * (5 - parts.size())) : 256;
    if (*number >= limit) return std::nullopt;
    address += isLast ? *number : *number << (8 * (3 - i));
  }
  return static_cast<std::uint32_t>(address);
}

constexpr std::int64_t kHttpPort = 80;
constexpr std::int64_t kHttpsPort = 443;

// Workaround: a '%' that starts no escape is escaped to "%25" before parsing.
// Reason: WebKit hands such an address on as it is ("https://example.com/?q=100%"), and GUri's
// strict parsing refuses it, so the address could not be decided at all.
// Upstream: g_uri_parse with G_URI_FLAGS_NONE (or G_URI_FLAGS_ENCODED) rejects a bare '%'; only
// G_URI_FLAGS_PARSE_RELAXED accepts it, which also accepts much else this policy must refuse.
// When it can go: once GLib parses a bare '%' strictly as data or WebKit hands out only escaped
// addresses: NavigationPolicy's stray-percent cases then pass without this function.
std::string escapeStrayPercent(std::string_view uri) {
  std::string escaped;
  escaped.reserve(uri.size());
  for (std::size_t i = 0; i < uri.size(); ++i) {
    escaped.push_back(uri[i]);
    if (uri[i] == '%' && !(i + 2 < uri.size() && isHexDigit(uri[i + 1]) && isHexDigit(uri[i + 2]))) {
      escaped.append("25");
    }
  }
  return escaped;
}

// The port of an http or https address as the web's URL rules read it: digits only, the scheme's
// default without any, nothing for a port that makes the address invalid.
std::optional<std::int64_t> portNumber(std::optional<std::string_view> written, std::string_view scheme) {
  if (!written || written->empty()) return scheme == "https" ? kHttpsPort : kHttpPort;
  std::int64_t port = 0;
  for (const char c : *written) {
    if (!isAsciiDigit(c)) return std::nullopt;
    port = std::min<std::int64_t>(port * 10 + (c - '0'), endpoint::kLastPort + 1);
  }
  if (port > endpoint::kLastPort) return std::nullopt;
  return port;
}

enum class AddressKind {
  NotWeb,     // another scheme, or a web address that WebKit never loads
  Loopback,   // http or https on 127.0.0.1, in any spelling
  OtherHost,  // http or https on any other host
};

struct ReadAddress {
  AddressKind kind = AddressKind::NotWeb;
  std::optional<std::int64_t> port;  // of a loopback address; nothing when it cannot be read
};

ReadAddress readAddress(std::string_view uri) {
  const std::string address = withoutIgnoredCharacters(uri);
  const auto scheme = schemeOf(address);
  if (!scheme || (*scheme != "http" && *scheme != "https")) return {};
  const WrittenAuthority authority = writtenAuthority(std::string_view(address).substr(scheme->size() + 1));
  if (authority.host.empty()) return {};  // never valid: WebKit loads nothing for it
  const auto ascii = asciiHost(percentDecoded(authority.host));
  const auto ipv4 = ascii && !ascii->empty() ? ipv4Address(*ascii) : std::nullopt;
  if (ipv4 != endpoint::kHostIPv4) return {AddressKind::OtherHost, std::nullopt};
  return {AddressKind::Loopback, portNumber(authority.port, *scheme)};
}

}  // namespace

NavigationVerdict decideNavigation(std::string_view uri) {
  return readAddress(uri).kind == AddressKind::OtherHost ? NavigationVerdict::OpenInBrowserAndCancel
                                                         : NavigationVerdict::Allow;
}

LoopbackLoad decideLoopbackLoad(std::string_view uri, LoadStage stage,
                                const std::function<ListenerOwner(std::int64_t)>& listenerOwner) {
  const ReadAddress address = readAddress(uri);
  if (address.kind != AddressKind::Loopback) return LoopbackLoad::Allow;
  // Nobody can be told to serve a port that cannot be read (WebKit loads no such address anyway).
  if (!address.port) return LoopbackLoad::Refuse;
  switch (listenerOwner(*address.port)) {
    case ListenerOwner::Own:
      return LoopbackLoad::Allow;
    case ListenerOwner::Other:
      return LoopbackLoad::Refuse;
    case ListenerOwner::Unknown:
      // Before the request, nothing listening means the load simply fails. A response from a
      // port where nobody listens any more came from a server that is gone, or from one that
      // another user bound after the first check and gave up again: it is not shown.
      return stage == LoadStage::BeforeRequest ? LoopbackLoad::Allow : LoopbackLoad::Refuse;
  }
  return LoopbackLoad::Refuse;
}

bool mayOpenNewWindowAddress(std::string_view uri) {
  if (uri.find('\0') != std::string_view::npos) return false;
  const GUriPtr address(g_uri_parse(escapeStrayPercent(uri).c_str(), G_URI_FLAGS_ENCODED, nullptr));
  if (!address) return false;
  const std::string_view scheme = g_uri_get_scheme(address.get());
  return scheme == "http" || scheme == "https" || scheme == "mailto";
}

bool RateLimit::take(Clock::time_point now) {
  const Clock::time_point from = std::max(fullAgainAt_, now);
  // Each one taken moves the moment of a whole burst one interval on; a burst's worth ahead of
  // now is the limit.
  if (from + interval_ - now > interval_ * burst_) return false;
  fullAgainAt_ = from + interval_;
  return true;
}

std::string downloadSaveName(std::string_view suggested) {
  GCharPtr valid(g_utf8_make_valid(suggested.data(), static_cast<gssize>(suggested.size())));
  std::string name;
  for (const char* at = valid.get(); *at; at = g_utf8_next_char(at)) {
    const gunichar c = g_utf8_get_char(at);
    const char* next = g_utf8_next_char(at);
    const bool control = c < 0x20 || (c >= 0x7f && c < 0xa0);
    if (c == '/' || control) {
      name.push_back('_');
    } else {
      if (name.size() + static_cast<std::size_t>(next - at) > 255) break;
      name.append(at, next);
    }
    if (name.size() >= 255) break;
  }
  // Not hidden, and no leading or trailing spaces that the user would not see.
  const std::size_t start = name.find_first_not_of(". ");
  name = start == std::string::npos ? std::string() : name.substr(start);
  while (!name.empty() && name.back() == ' ') name.pop_back();
  return name.empty() ? std::string("súbor") : name;
}

}  // namespace lumvex
