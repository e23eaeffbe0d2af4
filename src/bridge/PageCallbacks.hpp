#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace lumvex::pagecallbacks {

// Each text first tests that the page defines the function on `window`, so a page without it
// is unaffected and no script error arises.
inline constexpr std::string_view kNativeReady = "window.lxNativeReady&&lxNativeReady()";
inline constexpr std::string_view kFocusSearch = "window.lxFocusSearch&&lxFocusSearch()";
inline constexpr std::string_view kOpenSettings = "window.lxOpenSettings&&lxOpenSettings()";
inline constexpr std::string_view kOpenHelp = "window.lxOpenHelp&&lxOpenHelp()";
inline constexpr std::string_view kNotifyFallbackPrefix = "window.lxNotifyFallback&&lxNotifyFallback.apply(null,";

// The in-page notification: the prefix, the compact JSON array [title, text] and ")".
// Nothing when the strings cannot be serialised (for instance invalid UTF-8).
std::optional<std::string> notifyFallbackScript(std::string_view title, std::string_view text);

}  // namespace lumvex::pagecallbacks
