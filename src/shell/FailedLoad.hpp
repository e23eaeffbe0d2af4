#pragma once

#include <cstdint>
#include <string_view>

namespace lumvex {

// Why a main-frame load failed, as far as the window's content goes.
enum class LoadFailure {
  Cancelled,          // another load replaced it, or the shell stopped it
  RefusedByPolicy,    // the navigation policy refused it (it shows the failure page itself)
  Network,            // any other network error: refused, reset, timed out, unreachable
  Other,              // not a network error (a download, a plug-in, a content type)
};

enum class FailedLoadOutcome {
  KeepWindow,        // the window keeps what it shows
  ShowFailurePage,   // the app's own page failed: never leave a stale page that looks alive
};

// What a failed main-frame load of `uri` leaves in the window, the app being served on
// 127.0.0.1:`appPort` (as the shell writes its addresses, serverURL).
FailedLoadOutcome decideFailedLoad(std::string_view uri, std::int64_t appPort, LoadFailure failure);

}  // namespace lumvex
