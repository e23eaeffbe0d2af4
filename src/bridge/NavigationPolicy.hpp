#pragma once

#include <string_view>

namespace lumvex {

enum class NavigationVerdict {
  Allow,                    // load in the window
  OpenInBrowserAndCancel,   // hand to the default browser, cancel the navigation
};

// Any frame's navigation: an "http"/"https" address loads when its host is 127.0.0.1 and goes to
// the default browser otherwise; addresses of other schemes, and web addresses without a host
// (which WebKit never loads), load. The scheme and host are read as WebKit reads them (the web's
// URL rules: a backslash ends the authority, 127.1, 0x7f.1, 2130706433, "127.0.0.1." and escaped or
// full-width digits are 127.0.0.1), so any spelling of an address gets the decision that the
// canonical form WebKit hands over gets.
NavigationVerdict decideNavigation(std::string_view uri);

// A new-window request's address may go to the desktop only when its scheme is http, https
// or mailto: a page must not make the desktop open local files or launch other programs.
// Parsed with GUri, strictly: an address it cannot read does not go out.
bool mayOpenNewWindowAddress(std::string_view uri);

}  // namespace lumvex
