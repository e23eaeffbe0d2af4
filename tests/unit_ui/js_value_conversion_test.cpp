#include "bridge/JsValueConversion.hpp"

#include <gtest/gtest.h>
#include <jsc/jsc.h>

#include <chrono>
#include <memory>
#include <string>

#include "bridge/ScriptMessage.hpp"
#include "common/GPtr.hpp"
#include "common/Unicode.hpp"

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
  // A string's length in UTF-16 code units, as the engine counts it.
  double lengthOf(JSCValue* string) {
    jsc_context_set_value(context_.get(), "measured", string);
    return jsc_value_to_double(evaluate("measured.length").get());
  }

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
                    "  list: [1, 2], inner: {type: 'ready'}, f: function () { return 'ready'; }})"),
            (JsValue{Object{{"type", "notify"}, {"title", "T"}, {"text", "x"}, {"mode", "dark"}, {"on", false}}}));
  // Absent members stay absent, so that each takes its default.
  EXPECT_EQ(convert("({type: 'hotkey'})"), (JsValue{Object{{"type", "hotkey"}}}));
  EXPECT_EQ(decideMessage(convert("({type: 'hotkey', on: false})")), BridgeAction{HotKeyMessage{false}});
  EXPECT_EQ(decideMessage(convert("({type: 'ready', f: function () {}})")), BridgeAction{ReadyMessage{}});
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

std::string repeat(const std::string& piece, std::size_t times) {
  std::string out;
  for (std::size_t i = 0; i < times; ++i) out += piece;
  return out;
}

// Strings of fifty million code units, as a page can post them: only the first kPageStringUnits
// code units are read (the UTF-8 that the shell gets is what it copies), a surrogate pair at that
// end is left out rather than split, and the message is cut as the whole string would be.
TEST_F(JsValueConversionTest, AHugeStringIsReadOnlyAsFarAsItsPrefix) {
  const std::size_t units = kPageStringUnits;
  const std::string kGrin = "\U0001F600";
  const struct {
    const char* script;
    std::string prefix;
  } cases[] = {
      {"'x'.repeat(5e7)", std::string(units, 'x')},
      {"'\\u00e9'.repeat(5e7)", repeat("\u00e9", units)},
      {"'\\u{1F600}'.repeat(2.5e7)", repeat(kGrin, units / 2)},
      {"'x' + '\\u{1F600}'.repeat(2.5e7)", "x" + repeat(kGrin, units / 2 - 1)},
  };
  for (const auto& c : cases) {
    const auto value = evaluate(c.script);
    ASSERT_GT(lengthOf(value.get()), 4.9e7) << c.script;
    const std::string prefix = pageStringFromJSC(value.get());
    EXPECT_LE(prefix.size(), 3 * units) << c.script;
    EXPECT_EQ(prefix.size(), c.prefix.size()) << c.script;
    EXPECT_TRUE(prefix == c.prefix) << c.script;  // not printed: too long to read
  }
  EXPECT_EQ(decideMessage(convert("(() => { const s = 'x'.repeat(5e7); return {type: 'notify', title: s, text: s}; })()")),
            (BridgeAction{NotifyMessage{std::string(scriptmessage::kTitleLimit, 'x'),
                                        std::string(scriptmessage::kTextLimit, 'x')}}));
}

// Strings just longer than the part that is read, whose characters are as long as that part can
// hold: where the characters around its end fall, the notification is the one that the whole
// string gives.
TEST_F(JsValueConversionTest, CharactersAroundTheEndOfWhatIsReadCutAsTheWholeString) {
  // One character of `units` code units: a letter and its combining marks.
  const auto character = [](std::size_t units) { return "a" + repeat("\u0301", units - 1); };
  const std::size_t limit = scriptmessage::kTextLimit;
  const std::size_t longest = kPageStringUnits / limit;  // the longest that `limit` of them can be
  const struct {
    const char* name;
    std::string text;
  } cases[] = {
      {"the character after the limit runs past the end", repeat(character(longest), limit + 1)},
      {"the limit's character ends at the end",
       character(kPageStringUnits - (limit - 1) * longest) + repeat(character(longest), limit - 1) + "bcd"},
      {"a surrogate pair across the end",
       repeat(character(longest - 1), limit) + std::string(kPageStringUnits - limit * (longest - 1) - 1, 'x') +
           "\U0001F600x"},
  };
  for (const auto& c : cases) {
    const auto text = adoptGObject(jsc_value_new_string_from_bytes(
        context_.get(), GBytesPtr(g_bytes_new(c.text.data(), c.text.size())).get()));
    jsc_context_set_value(context_.get(), "pageText", text.get());
    ASSERT_GT(lengthOf(text.get()), static_cast<double>(kPageStringUnits)) << c.name;
    EXPECT_EQ(decideMessage(convert("({type: 'notify', title: pageText, text: pageText})")),
              (BridgeAction{NotifyMessage{truncateGraphemes(c.text, scriptmessage::kTitleLimit),
                                          truncateGraphemes(c.text, limit)}}))
        << c.name;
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
