#include "bridge/NavigationPolicy.hpp"

#include "common/GPtr.hpp"

#include <glib.h>

#include <string>

namespace lumvex {
namespace {

bool isHexDigit(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

// WebKit keeps a '%' that does not start an escape ("https://example.com/?q=100%"), as web
// addresses allow, but GUri refuses the whole address over it. Such an address must still be
// judged by its host, so a stray '%' is escaped to "%25" before parsing; nothing else changes.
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

// Strict parsing, components left encoded: GUri's relaxed mode would end a host at ';' and
// read "http://127.0.0.1;.example.com/" as the local server, where WebKit goes elsewhere.
// The scheme comes back lower-cased; the host as written.
GUriPtr parseAddress(std::string_view uri) {
  if (uri.find('\0') != std::string_view::npos) return nullptr;
  const std::string escaped = escapeStrayPercent(uri);
  return GUriPtr(g_uri_parse(escaped.c_str(), G_URI_FLAGS_ENCODED, nullptr));
}

std::string_view schemeOf(const GUriPtr& address) {
  return g_uri_get_scheme(address.get());  // never null for a parsed (absolute) address
}

}  // namespace

NavigationVerdict decideNavigation(std::string_view uri) {
  const GUriPtr address = parseAddress(uri);
  if (!address) return NavigationVerdict::Allow;
  const char* host = g_uri_get_host(address.get());
  if (host == nullptr || *host == '\0') return NavigationVerdict::Allow;
  if (std::string_view(host) == "127.0.0.1") return NavigationVerdict::Allow;
  const std::string_view scheme = schemeOf(address);
  if (scheme == "http" || scheme == "https") return NavigationVerdict::OpenInBrowserAndCancel;
  return NavigationVerdict::Allow;
}

bool mayOpenNewWindowAddress(std::string_view uri) {
  const GUriPtr address = parseAddress(uri);
  if (!address) return false;
  const std::string_view scheme = schemeOf(address);
  return scheme == "http" || scheme == "https" || scheme == "mailto";
}

}  // namespace lumvex
