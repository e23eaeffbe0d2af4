#pragma once

#include <sys/types.h>

#include <string>
#include <string_view>

namespace lumvex::kwinraise {

// Workaround: a hot key press on Plasma 6 brings the window to the front through KWin's scripting
// interface (see KWinRaiser).
// Reason: the press comes without an activation token, and KWin refuses the token that GTK then
// asks for itself (the window is not the active one), so the window only wants attention.
// Upstream: Plasma 6.3's portal sends GlobalShortcuts' Activated with an empty options map (no
// activation_token, timestamp 0); KDE's backend sends none even in its newest source.
// When it can go: once KDE's portal sends an activation token with the press (interface
// version 2): then `useKWinScript` is false for every press, and tests/kde/test_plasma.py's hot
// key test still finds the window at the front without the script (KWin's log shows no
// "lumvex-raise" script loaded).

// KWin's major version in this session, from the session's own variables (a Plasma session sets
// KDE_SESSION_VERSION to it); 0 when the session is not KDE's or does not say.
int kwinMajorVersion(std::string_view xdgCurrentDesktop, std::string_view kdeSessionVersion);

// Whether a hot key press must be followed by KWin's script: under Wayland, on KWin 6 or later
// (KWin 5's scripting differs, and Plasma 5.27 keeps its behaviour), when the press came without
// an activation token and the window did not become the active one by presenting itself (KWin
// refused our own token).
bool useKWinScript(bool wayland, int kwinMajor, bool pressHadToken, bool activeAfterPresenting);

// The script that makes the window of process `pid` with Wayland app id `appId` the active one.
std::string activationScript(pid_t pid, std::string_view appId);

}  // namespace lumvex::kwinraise
