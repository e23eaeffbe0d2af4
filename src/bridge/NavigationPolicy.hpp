#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "supervision/ListenerOwner.hpp"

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

enum class LoadStage {
  BeforeRequest,  // a navigation (a link, a reload, a redirect, the shell's own load) is decided
  OnResponse,     // the response to it has come, before anything of it is shown
};

enum class LoopbackLoad {
  Allow,   // not a loopback address, or one served by this user
  Refuse,  // the window must not show it: another user's listener, or nobody's after a response
};

// Who serves an address that loads in the window (an http or https address of 127.0.0.1, in any
// spelling that decideNavigation reads as that host; other addresses are not looked at): its
// port's listener must belong to this user, as `listenerOwner` tells. Another user's is refused
// at both stages. A port where nothing listens may be asked for (the load then fails), but a
// response from it is refused. A port that the web's URL rules cannot read is refused.
LoopbackLoad decideLoopbackLoad(std::string_view uri, LoadStage stage,
                                const std::function<ListenerOwner(std::int64_t)>& listenerOwner);

// A new-window request's address may go to the desktop only when its scheme is http, https
// or mailto: a page must not make the desktop open local files or launch other programs.
// Parsed with GUri, strictly: an address it cannot read does not go out.
bool mayOpenNewWindowAddress(std::string_view uri);

// How often the page may have the desktop open an address, even for what the user started: a
// burst of `burst` at once, then one more each `interval`. Times are handed in, so that a test
// can run its own clock. Refused attempts use nothing up.
class RateLimit {
 public:
  using Clock = std::chrono::steady_clock;
  RateLimit(int burst, Clock::duration interval) : burst_(burst), interval_(interval) {}
  // Whether one more is allowed at `now`; counts it when it is.
  bool take(Clock::time_point now);

 private:
  int burst_;
  Clock::duration interval_;
  // When the limit is back to a whole burst; a time in the past when it already is.
  Clock::time_point fullAgainAt_{};
};

namespace navigation {
// Three addresses at once, then one every two seconds: a user who clicks several links in a row
// is served, a page that asks on and on is not.
inline constexpr int kDesktopOpenBurst = 3;
inline constexpr std::chrono::seconds kDesktopOpenInterval{2};
}  // namespace navigation

// The name that the save dialog proposes for a download, from the name that the page or the
// server suggests: a name within one folder (no "/", no control characters, not hidden, at most
// 255 bytes, cut at a character's end), or "súbor" when nothing of it is left. Invalid UTF-8
// becomes U+FFFD.
std::string downloadSaveName(std::string_view suggested);

}  // namespace lumvex
