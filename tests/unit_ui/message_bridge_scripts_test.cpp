// The bridge's two scripts, the page's forwarder and the bridge world's relay and receiver, run
// in a real JavaScriptCore context with stand-ins for the DOM's events and WebKit's handlers. The
// relay is run first, as WebKit runs it in a world of its own, so that it holds the stand-in
// handlers while the page sees only the forwarder; the two then talk through the same events as
// in a web view.

#include <gtest/gtest.h>
#include <jsc/jsc.h>

#include <string>

#include "bridge/PageCallbacks.hpp"
#include "common/GPtr.hpp"

namespace lumvex {
namespace {

// Events on `window` (listeners run in the order they were added), the handlers, and `show`, a
// text for any value that keeps what JSON would lose (-0, NaN, undefined).
constexpr const char* kStandIns = R"js(
globalThis.window = globalThis;
window.top = window;
const listeners = [];
class EventTarget {}
EventTarget.prototype.addEventListener = function (type, listener) { listeners.push([this, type, listener]); };
EventTarget.prototype.dispatchEvent = function (event) {
  for (const [target, type, listener] of listeners) if (target === this && type === event.type) listener(event);
  return true;
};
window.addEventListener = EventTarget.prototype.addEventListener;
window.dispatchEvent = EventTarget.prototype.dispatchEvent;
globalThis.CustomEvent = class { constructor(type, init) { this.type = type; this.detail = init.detail; } };
var later = [];
globalThis.queueMicrotask = () => later.push('microtask');
globalThis.setTimeout = (task, delay) => later.push('timer ' + delay);
function show(v) {
  if (v === null) return 'null';
  if (Array.isArray(v)) return '[' + v.map(show).join(',') + ']';
  if (typeof v === 'object') return '{' + Object.keys(v).map(k => k + ':' + show(v[k])).join(',') + '}';
  if (typeof v === 'number') return Object.is(v, -0) ? '-0' : String(v);
  if (typeof v === 'string') return JSON.stringify(v.length > 40 ? v.slice(0, 8) + '...' + v.length : v);
  return String(v);
}
var posted = [], asks = 0, pending = null;
globalThis.webkit = {messageHandlers: {
  lumvex: {postMessage(value) { posted.push(show(value)); }},
  lumvexCalls: {postMessage() { asks++; return new Promise((resolve, reject) => { pending = {resolve, reject}; }); }},
}};
var log = [];
function lxNativeReady() { log.push('ready ' + arguments.length); }
function lxNotifyFallback(title, text) { log.push('fallback ' + title + ' ' + text + ' ' + arguments.length); }
function lxThrows() { throw new Error('page error'); }
var notAFunction = 5;
)js";

class MessageBridgeScripts : public testing::Test {
 protected:
  void SetUp() override {
    evaluate(kStandIns);
    evaluate(std::string(pagecallbacks::kBridgeWorldScript));
    evaluate(std::string(pagecallbacks::kPageWorldScript));
  }

  std::string evaluate(const std::string& script) {
    GObjectPtr<JSCValue> value(jsc_context_evaluate(context_.get(), script.c_str(), static_cast<gssize>(script.size())));
    if (JSCException* exception = jsc_context_get_exception(context_.get())) {
      ADD_FAILURE() << jsc_exception_get_message(exception) << " in " << script;
      jsc_context_clear_exception(context_.get());
    }
    GCharPtr json(jsc_value_to_json(value.get(), 0));
    return json ? json.get() : "";
  }

  // What the shell's handler gets for one message the page posts.
  std::string forwarded(const std::string& message) {
    evaluate("posted = []; window.webkit.messageHandlers.lumvex.postMessage(" + message + ")");
    return evaluate("posted.join(' | ')");
  }

  GObjectPtr<JSCContext> context_{jsc_context_new()};
};

TEST_F(MessageBridgeScripts, TheShellGetsOnlyTheMembersItReadsEachOfItsKindAndBounded) {
  const struct {
    const char* message;
    const char* expected;
  } cases[] = {
      {"{type: 'notify', title: 'Nová', text: 'správa', mode: 'dark', on: true}",
       R"("{type:\"notify\",title:\"Nová\",text:\"správa\",mode:\"dark\",on:true}")"},
      {"{on: NaN, mode: -0, title: Infinity, text: -1.5e300}", R"("{title:Infinity,text:-1.5e+300,mode:-0,on:NaN}")"},
      {"{type: 'none', pad: 'x'.repeat(2 ** 24), other: 1}", R"("{type:\"none\"}")"},
      {"{text: [1, 2, 3], title: {a: 1}, mode: new Date(0), on: null, type: undefined}",
       R"("{type:null,title:{},text:[],mode:{},on:null}")"},
      {"{type: () => 1, title: Symbol('s'), text: 10n}", R"("{type:null,title:null,text:null}")"},
      // Only own enumerable members, as a copy of the message holds them.
      {"Object.create({type: 'ready'})", R"("{}")"},
      {"Object.defineProperty({}, 'type', {value: 'ready'})", R"("{}")"},
      {"new Uint8Array(1 << 24)", R"("{}")"},
      // Not an object: nothing the shell would read.
      {"'ready'", R"("null")"},
      {"[{type: 'ready'}]", R"("null")"},
      {"null", R"("null")"},
      {"undefined", R"("null")"},
      {"5", R"("null")"},
      // Cut as the shell cuts: at 65536 code units, a surrogate pair there left out whole.
      {"{text: 'a'.repeat(65535) + '\\uD83D\\uDE00' + 'b'.repeat(10)}", R"("{text:\"aaaaaaaa...65535\"}")"},
      {"{text: 'a'.repeat(70000)}", R"("{text:\"aaaaaaaa...65536\"}")"},
  };
  for (const auto& c : cases) EXPECT_EQ(forwarded(c.message), c.expected) << c.message;
}

TEST_F(MessageBridgeScripts, WhatThePageHandsTheRelayItselfIsBoundedAsWell) {
  const struct {
    const char* detail;
    const char* expected;
  } cases[] = {
      {"JSON.stringify([['type', 's', 'z'.repeat(1e6)], ['pad', 's', 'x'], ['on', 'b', 1], ['mode', 'n', {}]])",
       R"("{type:\"zzzzzzzz...65536\",on:false,mode:null}")"},
      {"JSON.stringify([['title', 'a', [1, 2]], ['text', 'o', {k: 1}], ['on', 'b', true], 'junk', ['type']])",
       R"("{title:[],text:{},on:true,type:null}")"},
      {"'not json'", R"("null")"},
      {"{type: 'ready'}", R"("null")"},
      {"''", R"("null")"},
  };
  for (const auto& c : cases) {
    evaluate(std::string("posted = []; window.dispatchEvent(new CustomEvent('lumvex-message', {detail: ") + c.detail +
             "}))");
    EXPECT_EQ(evaluate("posted.join(' | ')"), c.expected) << c.detail;
  }
}

TEST_F(MessageBridgeScripts, EachBatchRunsInOrderOnceAndTheReceiverAsksAgain) {
  EXPECT_EQ(evaluate("asks"), "1");
  const auto fallback = pagecallbacks::notifyFallbackCall("Nová", "správa");
  ASSERT_TRUE(fallback);
  // A call that throws does not stop the rest, and one that the page does not define is skipped.
  const std::string batch = pagecallbacks::callBatch({{"lxNativeReady", "[]"}, *fallback, {"lxThrows", "[]"},
                                                      {"lxMissing", "[]"}, {"notAFunction", "[]"},
                                                      {"lxNativeReady", "[]"}});
  evaluate("pending.resolve(" + batch + ")");
  EXPECT_EQ(evaluate("log"), R"(["ready 0","fallback Nová správa 2","ready 0"])");
  EXPECT_EQ(evaluate("later"), R"(["microtask"])");  // the page error, thrown again as uncaught
  EXPECT_EQ(evaluate("asks"), "2");

  evaluate("log = []; pending.resolve([])");  // an empty batch, as a request that a newer one replaced gets
  evaluate("pending.resolve([['lxNativeReady', []]])");
  EXPECT_EQ(evaluate("log"), R"(["ready 0"])");
  EXPECT_EQ(evaluate("asks"), "4");

  // A failed request is made again later, not at once.
  evaluate("later = []; pending.reject(new Error('gone'))");
  EXPECT_EQ(evaluate("asks"), "4");
  EXPECT_EQ(evaluate("later"), R"(["timer 1000"])");
}

}  // namespace
}  // namespace lumvex
