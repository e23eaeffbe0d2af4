#pragma once

#include <string_view>

namespace lumvex {

enum class NavigationVerdict {
  Allow,                    // load in the window
  OpenInBrowserAndCancel,   // hand to the default browser, cancel the navigation
};

// Any frame's navigation: host exactly "127.0.0.1" loads; "http"/"https" addresses of every
// other host go to the default browser; addresses without a host or of other schemes load.
// Parsed with GUri, never by prefix tests.
NavigationVerdict decideNavigation(std::string_view uri);

// A new-window request's address may go to the desktop only when its scheme is http, https
// or mailto: a page must not make the desktop open local files or launch other programs.
bool mayOpenNewWindowAddress(std::string_view uri);

}  // namespace lumvex
