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
// run as scripts, which WebKit runs as if the user had acted, but handed as data to the page's
// world (kPageWorldScript), so that the page gets no user gesture from them.
inline constexpr std::string_view kNativeReady = "lxNativeReady";
inline constexpr std::string_view kNotifyFallback = "lxNotifyFallback";

// The script world of the shell's own in which the bridge's handlers are registered: the page
// cannot reach them, nor post to them.
inline constexpr const char* kBridgeWorld = "lumvex-bridge";

// The channel (a script message handler with replies, in kBridgeWorld) through which the
// receiver asks for the next calls.
inline constexpr const char* kCallChannel = "lumvexCalls";

// What the page sees, in its own world at the start of every document of every frame:
// window.webkit.messageHandlers.lumvex.postMessage, a forwarder that reads of a message only the
// members that the shell reads (type, title, text, mode, on; own enumerable ones, as a copy of
// the message would hold them) and hands them on as one string, each member as its kind and a
// value of bounded size: a string cut to kPageStringUnits code units (as the shell cuts it),
// numbers, booleans and null as they are, an array or any other object as its kind alone,
// anything else as null; a message that is not an object, or is an array, as nothing. It also
// runs the shell's calls that the bridge world hands it, in order, each once and only when
// `window` holds such a function (an exception in one does not stop the others, and is reported
// as uncaught). Both go as DOM events on `window`, which the two worlds share.
inline constexpr std::string_view kPageWorldScript = R"js((() => {
  const dispatch = EventTarget.prototype.dispatchEvent;
  const listen = EventTarget.prototype.addEventListener;
  const Custom = CustomEvent;
  const stringify = JSON.stringify;
  const parse = JSON.parse;
  const isArray = Array.isArray;
  const same = Object.is;
  const enumerable = Object.prototype.propertyIsEnumerable;
  const later = queueMicrotask;
  const target = window;
  const units = 65536;
  const cut = (s) => {
    if (s.length <= units) return s;
    const last = s.charCodeAt(units - 1);
    return s.slice(0, last >= 0xD800 && last <= 0xDBFF ? units - 1 : units);
  };
  const packed = (value) => {
    switch (typeof value) {
      case 'string': return ['s', cut(value)];
      case 'number': return ['n', same(value, -0) ? '-0' : String(value)];
      case 'boolean': return ['b', value];
      case 'object': return value === null ? ['z'] : isArray(value) ? ['a'] : ['o'];
      default: return ['z'];
    }
  };
  const pack = (message) => {
    if (message === null || typeof message !== 'object' || isArray(message)) return '';
    const members = [];
    for (const key of ['type', 'title', 'text', 'mode', 'on']) {
      if (enumerable.call(message, key)) members.push([key, ...packed(message[key])]);
    }
    return stringify(members);
  };
  const lumvex = {
    postMessage(message) {
      dispatch.call(target, new Custom('lumvex-message', {detail: pack(message)}));
    },
  };
  window.webkit = {messageHandlers: {lumvex}};
  listen.call(target, 'lumvex-calls', (event) => {
    if (typeof event.detail !== 'string') return;
    let calls;
    try {
      calls = parse(event.detail);
    } catch (error) {
      return;
    }
    if (!isArray(calls)) return;
    for (const call of calls) {
      if (!isArray(call)) continue;
      const [name, args] = call;
      const callee = window[name];
      if (typeof callee !== 'function' || !isArray(args)) continue;
      try {
        callee.apply(null, args);
      } catch (error) {
        later(() => { throw error; });
      }
    }
  });
})();)js";

// The shell's side, in kBridgeWorld in every frame: each message that the page's forwarder (or
// anything else of the page) hands on is read again within the same bounds and posted to the
// "lumvex" handler, so that whatever the page sends, the shell gets at most these five small
// members. In the top frame it also runs the receiver: it asks the shell for calls through
// kCallChannel and waits; the shell's reply, a batch of [function name, [arguments...]],
// settles the request outside of any user action and goes to the page's world as it came; then
// it asks again.
inline constexpr std::string_view kBridgeWorldScript = R"js((() => {
  const handlers = globalThis.webkit.messageHandlers;
  const bridge = handlers.lumvex;
  const units = 65536;
  const cut = (s) => {
    if (s.length <= units) return s;
    const last = s.charCodeAt(units - 1);
    return s.slice(0, last >= 0xD800 && last <= 0xDBFF ? units - 1 : units);
  };
  const member = ([, kind, value]) => {
    switch (kind) {
      case 's': return typeof value === 'string' ? cut(value) : null;
      case 'n': return typeof value === 'string' ? Number(value) : null;
      case 'b': return value === true;
      case 'a': return [];
      case 'o': return {};
      default: return null;
    }
  };
  const unpack = (packed) => {
    if (typeof packed !== 'string' || packed === '') return null;
    let members;
    try {
      members = JSON.parse(packed);
    } catch (error) {
      return null;
    }
    if (!Array.isArray(members)) return null;
    const message = {};
    for (const entry of members) {
      if (Array.isArray(entry) && ['type', 'title', 'text', 'mode', 'on'].includes(entry[0])) {
        message[entry[0]] = member(entry);
      }
    }
    return message;
  };
  window.addEventListener('lumvex-message', (event) => bridge.postMessage(unpack(event.detail)));
  if (window !== window.top) return;
  const calls = handlers.lumvexCalls;
  const next = () => calls.postMessage(null).then((batch) => {
    window.dispatchEvent(new CustomEvent('lumvex-calls', {detail: JSON.stringify(batch)}));
    next();
  }, () => setTimeout(next, 1000));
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
