// The page's receiver of the shell's calls, run in a real JavaScriptCore context with a stand-in
// for WebKit's reply channel: each batch that the shell's reply carries runs in order, each call
// once, and the receiver asks again after every batch.

#include <gtest/gtest.h>
#include <jsc/jsc.h>

#include <string>

#include "bridge/PageCallbacks.hpp"
#include "common/GPtr.hpp"

namespace lumvex {
namespace {

// A page with the two callbacks and one that throws; the channel records each request and keeps
// its promise for the test to settle. Timers and microtasks, which a bare context lacks, are
// recorded in `later`.
constexpr const char* kPage = R"js(
var log = [], asks = 0, pending = null, later = [];
globalThis.webkit = {messageHandlers: {lumvexCalls: {postMessage(value) {
  asks++;
  log.push(['ask', value]);
  return new Promise((resolve, reject) => { pending = {resolve, reject}; });
}}}};
globalThis.queueMicrotask = (task) => later.push('microtask');
globalThis.setTimeout = (task, delay) => later.push('timer ' + delay);
function lxNativeReady() { log.push(['ready', arguments.length]); }
function lxNotifyFallback(title, text) { log.push(['fallback', title, text, arguments.length]); }
function lxThrows() { throw new Error('page error'); }
var notAFunction = 5;
)js";

class PageCallReceiver : public testing::Test {
 protected:
  void SetUp() override {
    evaluate(kPage);
    evaluate(std::string(pagecallbacks::kCallReceiverScript));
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

  // Settles the waiting request with `calls`, as the shell's reply does.
  void reply(const std::vector<pagecallbacks::PageCall>& calls) {
    const std::string batch = pagecallbacks::callBatch(calls);
    GObjectPtr<JSCValue> value(jsc_value_new_from_json(context_.get(), batch.c_str()));
    jsc_context_set_value(context_.get(), "batch", value.get());
    evaluate("pending.resolve(batch)");
  }

  GObjectPtr<JSCContext> context_{jsc_context_new()};
};

TEST_F(PageCallReceiver, RunsEachBatchInOrderOnceAndAsksAgain) {
  EXPECT_EQ(evaluate("log"), R"([["ask",null]])");
  const auto fallback = pagecallbacks::notifyFallbackCall("Nová", "správa \"1\"");
  ASSERT_TRUE(fallback);
  // A call that throws does not stop the rest, and one that the page does not define is skipped.
  reply({{"lxNativeReady", "[]"}, *fallback, {"lxThrows", "[]"}, {"lxMissing", "[]"}, {"notAFunction", "[]"},
         {"lxNativeReady", "[]"}});
  EXPECT_EQ(evaluate("log"),
            R"([["ask",null],["ready",0],["fallback","Nová","správa \"1\"",2],["ready",0],["ask",null]])");
  EXPECT_EQ(evaluate("later"), R"(["microtask"])");  // the page error, thrown again as uncaught

  evaluate("log = []");
  reply({{"lxNativeReady", "[]"}});
  reply({});  // an empty batch, as a request that a newer one replaced gets
  EXPECT_EQ(evaluate("log"), R"([["ready",0],["ask",null],["ask",null]])");
}

TEST_F(PageCallReceiver, AFailedRequestIsMadeAgainLaterNotAtOnce) {
  evaluate("pending.reject(new Error('gone'))");
  EXPECT_EQ(evaluate("asks"), "1");
  EXPECT_EQ(evaluate("later"), R"(["timer 1000"])");
}

}  // namespace
}  // namespace lumvex
