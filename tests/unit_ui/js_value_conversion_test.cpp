#include "bridge/JsValueConversion.hpp"

#include <gtest/gtest.h>
#include <jsc/jsc.h>

#include <chrono>
#include <string>

#include "bridge/ScriptMessage.hpp"
#include "common/GPtr.hpp"

namespace lumvex {
namespace {

using Object = JsValue::Object;
using Array = JsValue::Array;

// Page values made by a real JavaScriptCore context, the same engine that hands the web
// view's posted messages to the shell.
class JsValueConversionTest : public ::testing::Test {
 protected:
  GObjectPtr<JSCValue> evaluate(const char* script) {
    auto value = adoptGObject(jsc_context_evaluate(context_.get(), script, -1));
    EXPECT_EQ(jsc_context_get_exception(context_.get()), nullptr) << script;
    return value;
  }
  JsValue convert(const char* script) { return messageFromJSC(evaluate(script).get()); }

  GObjectPtr<JSCContext> context_ = adoptGObject(jsc_context_new());
};

// Each kind of value as the message's "title": plain values keep their kind and content,
// containers their kind only, the rest is null.
TEST_F(JsValueConversionTest, MembersKeepTheirKind) {
  const struct {
    const char* value;
    JsValue expected;
  } cases[] = {
      {"null", JsValue{}},
      {"undefined", JsValue{}},
      {"true", JsValue{true}},
      {"false", JsValue{false}},
      {"0", JsValue{0.0}},
      {"-2.5", JsValue{-2.5}},
      {"1e300", JsValue{1e300}},
      {"''", JsValue{""}},
      {"'false'", JsValue{"false"}},
      {"'\"q\" \\\\ line\\nbreak'", JsValue{"\"q\" \\ line\nbreak"}},
      {"'Žltý kôň 🇸🇰'", JsValue{"Žltý kôň 🇸🇰"}},
      {"'a\\u0000b'", JsValue{std::string("a\0b", 3)}},
      {"(function () { return 1; })", JsValue{}},
      {"Symbol('s')", JsValue{}},
      {"['a', 'b']", JsValue{Array{}}},
      {"({title: 'inner'})", JsValue{Object{}}},
      {"new Uint8Array(4)", JsValue{Object{}}},
  };
  for (const auto& c : cases) {
    const std::string script = std::string("({title: ") + c.value + "})";
    EXPECT_EQ(convert(script.c_str()), (JsValue{Object{{"title", c.expected}}})) << c.value;
  }
}

TEST_F(JsValueConversionTest, ReadsOnlyTheMembersTheDecisionNeeds) {
  EXPECT_EQ(convert("({type: 'notify', title: 'T', text: 'x', mode: 'dark', on: false, n: 2, Title: 'no',"
                    "  list: [1, 2], inner: {type: 'ready'}})"),
            (JsValue{Object{{"type", "notify"}, {"title", "T"}, {"text", "x"}, {"mode", "dark"}, {"on", false}}}));
  // Absent members stay absent, so that each takes its default.
  EXPECT_EQ(convert("({type: 'hotkey'})"), (JsValue{Object{{"type", "hotkey"}}}));
  EXPECT_EQ(decideMessage(convert("({type: 'hotkey', on: false})")), BridgeAction{HotKeyMessage{false}});
  EXPECT_EQ(decideMessage(convert("({type: 'appearance', mode: ['dark']})")),
            BridgeAction{AppearanceMessage{Appearance::FollowDesktop}});
}

TEST_F(JsValueConversionTest, AnythingButAnObjectIsNull) {
  for (const char* script : {"null", "undefined", "'ready'", "1", "true", "[{type: 'ready'}]", "(() => 1)",
                             "new Uint8Array(8)"}) {
    const JsValue value = convert(script);
    EXPECT_TRUE(std::holds_alternative<JsValue::Null>(value.value) ||
                std::get_if<Object>(&value.value)->empty())
        << script;
    EXPECT_EQ(decideMessage(value), BridgeAction{IgnoreMessage{}}) << script;
  }
  EXPECT_EQ(messageFromJSC(nullptr), JsValue{});
}

// Values whose full reading would take minutes or gigabytes: a typed array of twenty million
// elements (each index an enumerable property), a cyclic object reachable twice from each level,
// a shared array doubled 40 times, a sparse array claiming four billion elements. The message's
// own fields arrive, and the page's main loop is not held up: well within a second.
TEST_F(JsValueConversionTest, TheSizeOfTheRestOfTheMessageCostsNothing) {
  const struct {
    const char* script;
    BridgeAction expected;
  } cases[] = {
      {"({type: 'notify', title: 'T', text: 'x', junk: new Uint8Array(2e7)})", NotifyMessage{"T", "x"}},
      {"(() => { const o = {}; o.a = o; o.b = o; o.type = 'ready'; return o; })()", ReadyMessage{}},
      {"(() => { let v = ['x']; for (let i = 0; i < 40; i++) v = [v, v]; return {v: v, type: 'ready'}; })()",
       ReadyMessage{}},
      {"(() => { const a = []; a[4294967294] = 1; return {a: a, type: 'hotkey', on: 0}; })()", HotKeyMessage{false}},
  };
  for (const auto& c : cases) {
    const auto value = evaluate(c.script);
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(decideMessage(messageFromJSC(value.get())), c.expected) << c.script;
    EXPECT_LT(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count(), 0.5) << c.script;
  }
}

// The engine's UTF-8 conversion stops at an unpaired surrogate; what arrives is still valid
// UTF-8, which the JSON writer of the in-page fallback and the D-Bus message both require.
TEST_F(JsValueConversionTest, UnpairedSurrogatesNeverYieldInvalidUtf8) {
  for (const char* script : {"({text: 'a\\uD800b'})", "({text: '\\uDC00'})", "({text: '🇸🇰\\uD83D'})"}) {
    const JsValue value = convert(script);
    const auto* object = std::get_if<Object>(&value.value);
    ASSERT_NE(object, nullptr) << script;
    const auto* text = std::get_if<std::string>(&object->at("text").value);
    ASSERT_NE(text, nullptr) << script;
    EXPECT_TRUE(g_utf8_validate(text->data(), static_cast<gssize>(text->size()), nullptr)) << script;
  }
}

}  // namespace
}  // namespace lumvex
