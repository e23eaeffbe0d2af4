#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace lumvex::pagecallbacks {

// Callbacks that answer a user's action (a menu item, a shortcut, the hot key), run as scripts.
// Each text first tests that the page defines the function on `window`, so a page without it
// is unaffected and no script error arises.
inline constexpr std::string_view kFocusSearch = "window.lxFocusSearch&&lxFocusSearch()";
inline constexpr std::string_view kOpenSettings = "window.lxOpenSettings&&lxOpenSettings()";
inline constexpr std::string_view kOpenHelp = "window.lxOpenHelp&&lxOpenHelp()";

// Callbacks that the page itself brings about (its "ready" and "notify" messages). They are not
// run as scripts, which WebKit runs as if the user had acted, but handed as data to the receiver
// below, so that the page gets no user gesture from them.
inline constexpr std::string_view kNativeReady = "lxNativeReady";
inline constexpr std::string_view kNotifyFallback = "lxNotifyFallback";

// The channel (a script message handler with replies) through which the receiver asks for the
// next calls.
inline constexpr const char* kCallChannel = "lumvexCalls";

// The receiver, run in the page's own world at the start of each top-level document: it asks
// the shell for calls and waits; the shell's reply, a batch of [function name, [arguments...]],
// settles the request outside of any user action. It runs the batch in order, each call once
// and only when `window` holds such a function (an exception in one does not stop the others,
// and is reported as uncaught), then asks again.
inline constexpr std::string_view kCallReceiverScript = R"js((() => {
  const channel = globalThis.webkit.messageHandlers.lumvexCalls;
  const post = channel.postMessage.bind(channel);
  const run = (calls) => {
    for (const [name, args] of calls) {
      const callee = globalThis[name];
      if (typeof callee !== 'function') continue;
      try {
        callee.apply(null, args);
      } catch (error) {
        queueMicrotask(() => { throw error; });
      }
    }
  };
  const next = () => post(null).then((calls) => { run(calls); next(); }, () => setTimeout(next, 1000));
  next();
})();)js";

// One call: the function's name and its arguments as a compact JSON array.
struct PageCall {
  std::string function;
  std::string arguments;

  bool operator==(const PageCall&) const = default;
};

// The fallback's call with [title, text]. Nothing when the strings cannot be serialised (for
// instance invalid UTF-8).
std::optional<PageCall> notifyFallbackCall(std::string_view title, std::string_view text);

// The batch that answers the receiver, as JSON: [["name", [...]], ...].
std::string callBatch(const std::vector<PageCall>& calls);

}  // namespace lumvex::pagecallbacks
