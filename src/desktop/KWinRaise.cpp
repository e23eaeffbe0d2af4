/*
 * Works out whether KWin's scripting is needed to raise the window, and generates the script's
 * text; loading and running it is left to the caller. A version of 0 from kwinMajorVersion makes
 * useKWinScript false.
 */
#include "desktop/KWinRaise.hpp"

#include <charconv>

#include <nlohmann/json.hpp>

namespace lumvex::kwinraise {

int kwinMajorVersion(std::string_view xdgCurrentDesktop, std::string_view kdeSessionVersion) {
  // XDG_CURRENT_DESKTOP is a colon-separated list ("KDE", "ubuntu:KDE").
  bool kde = false;
  for (std::string_view rest = xdgCurrentDesktop; !kde;) {
    const auto colon = rest.find(':');
    kde = rest.substr(0, colon) == "KDE";
    if (colon == std::string_view::npos) break;
    rest.remove_prefix(colon + 1);
  }
  if (!kde) return 0;
  int major = 0;
  const auto* end = kdeSessionVersion.data() + kdeSessionVersion.size();
  const auto [at, error] = std::from_chars(kdeSessionVersion.data(), end, major);
  // The whole string must be a number: "6" gives 6, while "6.1" stops at the dot and an empty
  // string does not parse, so both give 0.
  if (error != std::errc{} || at != end || major < 0) return 0;
  return major;
}

bool useKWinScript(bool wayland, int kwinMajor, bool pressHadToken, bool activeAfterPresenting) {
  return wayland && kwinMajor >= 6 && !pressHadToken && !activeAfterPresenting;
}

std::string activationScript(pid_t pid, std::string_view appId) {
  // The app id goes in as a JSON string: a script literal whatever it holds.
  const std::string quotedAppId = nlohmann::json(std::string(appId)).dump();
  // Process and app id must both match, and the loop stops at the first such window, restoring it
  // if minimized before activating it.
  return "var windows = workspace.windowList();\n"
         "for (var i = 0; i < windows.length; i++) {\n"
         "  var w = windows[i];\n"
         "  if (w.pid === " + std::to_string(pid) + " && w.desktopFileName === " + quotedAppId + ") {\n"
         "    if (w.minimized) w.minimized = false;\n"
         "    workspace.activeWindow = w;\n"
         "    break;\n"
         "  }\n"
         "}\n";
}

}  // namespace lumvex::kwinraise
