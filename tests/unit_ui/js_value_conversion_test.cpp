#include "bridge/JsValueConversion.hpp"

#include <gtest/gtest.h>
#include <jsc/jsc.h>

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
  JsValue convert(const char* script) {
    const auto value = adoptGObject(jsc_context_evaluate(context_.get(), script, -1));
    EXPECT_EQ(jsc_context_get_exception(context_.get()), nullptr) << script;
    return jsValueFromJSC(value.get());
  }

  GObjectPtr<JSCContext> context_ = adoptGObject(jsc_context_new());
};

TEST_F(JsValueConversionTest, KeepsTheKindOfEveryPlainValue) {
  const struct {
    const char* script;
    JsValue expected;
  } cases[] = {
      {"null", JsValue{}},
      {"undefined", JsValue{}},
      {"true", JsValue{true}},
      {"false", JsValue{false}},
      {"0", JsValue{0.0}},
      {"1", JsValue{1.0}},
      {"-2.5", JsValue{-2.5}},
      {"1e300", JsValue{1e300}},
      {"''", JsValue{""}},
      {"'ready'", JsValue{"ready"}},
      {"'false'", JsValue{"false"}},
      {"'\"q\" \\\\ line\\nbreak'", JsValue{"\"q\" \\ line\nbreak"}},
      {"'Žltý kôň 🇸🇰'", JsValue{"Žltý kôň 🇸🇰"}},
      {"'a\\u0000b'", JsValue{std::string("a\0b", 3)}},
      {"(function () { return 1; })", JsValue{}},
      {"(() => 1)", JsValue{}},
      {"Symbol('s')", JsValue{}},
      {"[]", JsValue{Array{}}},
      {"({})", JsValue{Object{}}},
  };
  for (const auto& c : cases) EXPECT_EQ(convert(c.script), c.expected) << c.script;
}

TEST_F(JsValueConversionTest, ConvertsNestedObjectsAndArrays) {
  const JsValue value = convert(
      "({type: 'notify', title: 'T', on: false, n: 2, nothing: null, gone: undefined, fn: function () {},"
      "  list: [1, 'two', true, null, [3], {k: 'v'}], inner: {deeper: {flag: true}}})");
  const JsValue expected{Object{
      {"type", "notify"},
      {"title", "T"},
      {"on", false},
      {"n", 2},
      {"nothing", JsValue{}},
      {"gone", JsValue{}},
      {"fn", JsValue{}},
      {"list", Array{1, "two", true, JsValue{}, Array{3}, Object{{"k", "v"}}}},
      {"inner", Object{{"deeper", Object{{"flag", true}}}}},
  }};
  EXPECT_EQ(value, expected);
  // What the bridge then makes of it: booleans stay booleans, so "on": false switches off.
  EXPECT_EQ(decideMessage(convert("({type: 'hotkey', on: false})")), BridgeAction{HotKeyMessage{false}});
}

TEST_F(JsValueConversionTest, ArrayHolesAndExtraPropertiesFollowTheLength) {
  EXPECT_EQ(convert("[1, , 3]"), (JsValue{Array{1, JsValue{}, 3}}));
  EXPECT_EQ(convert("(() => { const a = [1, 2]; a.extra = 'x'; return a; })()"), (JsValue{Array{1, 2}}));
}

// 32 containers deep are converted whole; a 33rd becomes null.
TEST_F(JsValueConversionTest, BoundsTheNestingDepth) {
  const auto nested = [](int levels) {
    JsValue value{"leaf"};
    for (int i = 0; i < levels; ++i) value = JsValue{Array{value}};
    return value;
  };
  EXPECT_EQ(convert("(() => { let v = 'leaf'; for (let i = 0; i < 32; i++) v = [v]; return v; })()"), nested(32));

  JsValue cut{JsValue{}};
  for (int i = 0; i < 32; ++i) cut = JsValue{Array{cut}};
  EXPECT_EQ(convert("(() => { let v = 'leaf'; for (let i = 0; i < 33; i++) v = [v]; return v; })()"), cut);
}

TEST_F(JsValueConversionTest, CyclicValuesEndAtTheDepthBound) {
  const JsValue value = convert("(() => { const o = {type: 'ready'}; o.self = o; return o; })()");
  const auto* object = std::get_if<Object>(&value.value);
  ASSERT_NE(object, nullptr);
  EXPECT_EQ(object->at("type"), JsValue{"ready"});
  EXPECT_EQ(decideMessage(value), BridgeAction{ReadyMessage{}});

  int depth = 0;
  const JsValue* walk = &value;
  while (const auto* level = std::get_if<Object>(&walk->value)) {
    walk = &level->at("self");
    ++depth;
  }
  EXPECT_EQ(depth, 32);
  EXPECT_EQ(*walk, JsValue{});
}

// Values whose full expansion would be astronomically large: an object reachable twice from
// each level (2^32 paths through the cycle), a shared array doubled 40 times, and a sparse
// array claiming four billion elements. Each converts, with the excess as null; the huge
// member comes first, and the message's own fields still arrive (the web view does not keep
// the page's key order, so "type" may well come last).
TEST_F(JsValueConversionTest, ExplosiveValuesStayBounded) {
  const BridgeAction ready{ReadyMessage{}};
  const struct {
    const char* script;
    BridgeAction expected;
  } cases[] = {
      {"(() => { const o = {}; o.a = o; o.b = o; o.type = 'ready'; return o; })()", ready},
      {"(() => { let v = ['x']; for (let i = 0; i < 40; i++) v = [v, v]; return {v: v, type: 'ready'}; })()", ready},
      {"(() => { const a = []; a[4294967294] = 1; return {a: a, type: 'ready'}; })()", ready},
      {"(() => { let v = ['x']; for (let i = 0; i < 40; i++) v = [v, v];"
       "         return {v: v, type: 'notify', title: 'T', text: 'x'}; })()",
       NotifyMessage{"T", "x"}},
  };
  for (const auto& c : cases) EXPECT_EQ(decideMessage(convert(c.script)), c.expected) << c.script;
}

// The engine's UTF-8 conversion stops at an unpaired surrogate; what arrives is still valid
// UTF-8, which the JSON writer of the in-page fallback and the D-Bus message both require.
TEST_F(JsValueConversionTest, UnpairedSurrogatesNeverYieldInvalidUtf8) {
  for (const char* script : {"'a\\uD800b'", "'\\uDC00'", "'🇸🇰\\uD83D'"}) {
    const JsValue value = convert(script);
    const auto* text = std::get_if<std::string>(&value.value);
    ASSERT_NE(text, nullptr) << script;
    EXPECT_TRUE(g_utf8_validate(text->data(), static_cast<gssize>(text->size()), nullptr)) << script;
  }
}

TEST_F(JsValueConversionTest, NullPointerIsNull) { EXPECT_EQ(jsValueFromJSC(nullptr), JsValue{}); }

}  // namespace
}  // namespace lumvex
