#include "bridge/PageCallbacks.hpp"
#include "bridge/ScriptMessage.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <ostream>
#include <string>
#include <vector>

namespace lumvex {

// Readable failures: gtest prints the variant through its alternatives. Internal linkage, as
// other test files may print the same types their own way.
static void PrintTo(const IgnoreMessage&, std::ostream* os) { *os << "Ignore"; }
static void PrintTo(const ReadyMessage&, std::ostream* os) { *os << "Ready"; }
static void PrintTo(const NotifyMessage& m, std::ostream* os) {
  *os << "Notify{\"" << m.title << "\", \"" << m.text << "\"}";
}
static void PrintTo(const AppearanceMessage& m, std::ostream* os) {
  *os << (m.appearance == Appearance::Light ? "Light" : m.appearance == Appearance::Dark ? "Dark" : "FollowDesktop");
}
static void PrintTo(const HotKeyMessage& m, std::ostream* os) { *os << "HotKey{" << (m.on ? "on" : "off") << "}"; }

namespace {

using Object = JsValue::Object;
using Array = JsValue::Array;
constexpr JsValue::Null kNull{};

std::string repeat(const std::string& piece, std::size_t times) {
  std::string out;
  for (std::size_t i = 0; i < times; ++i) out += piece;
  return out;
}

const std::string kFlag = "\U0001F1F8\U0001F1F0";
const std::string kFamily = "\U0001F468\u200D\U0001F469\u200D\U0001F467\u200D\U0001F466";
const std::string kCombined = "e\u0301";

struct MessageCase {
  const char* name;
  JsValue body;
  BridgeAction expected;
};

void PrintTo(const MessageCase& c, std::ostream* os) { *os << c.name; }

class DecideMessage : public testing::TestWithParam<MessageCase> {};

TEST_P(DecideMessage, FollowsTheMessageTable) {
  EXPECT_EQ(decideMessage(GetParam().body), GetParam().expected);
}

NotifyMessage notify(std::string title, std::string text) { return NotifyMessage{std::move(title), std::move(text)}; }

INSTANTIATE_TEST_SUITE_P(
    Malformed, DecideMessage,
    testing::Values(
        MessageCase{"EmptyObject", Object{}, IgnoreMessage{}},
        MessageCase{"BareString", "ready", IgnoreMessage{}},
        MessageCase{"StringHoldingJsonOfAMessage", R"({"type":"ready"})", IgnoreMessage{}},
        MessageCase{"ArrayHoldingAMessage", Array{Object{{"type", "ready"}}}, IgnoreMessage{}},
        MessageCase{"Null", kNull, IgnoreMessage{}},
        MessageCase{"Boolean", true, IgnoreMessage{}},
        MessageCase{"Number", 1, IgnoreMessage{}},
        MessageCase{"TypeIsANumber", Object{{"type", 1}}, IgnoreMessage{}},
        MessageCase{"TypeIsNull", Object{{"type", kNull}}, IgnoreMessage{}},
        MessageCase{"TypeIsAnArray", Object{{"type", Array{"ready"}}}, IgnoreMessage{}},
        MessageCase{"TypeCapitalised", Object{{"type", "Ready"}}, IgnoreMessage{}},
        MessageCase{"TypeWithTrailingSpace", Object{{"type", "ready "}}, IgnoreMessage{}},
        MessageCase{"TypeWithLeadingSpace", Object{{"type", " notify"}}, IgnoreMessage{}},
        MessageCase{"TypeUpperCase", Object{{"type", "HOTKEY"}}, IgnoreMessage{}},
        MessageCase{"UnknownType", Object{{"type", "quit"}}, IgnoreMessage{}},
        MessageCase{"KeyNameCapitalised", Object{{"Type", "ready"}}, IgnoreMessage{}}),
    [](const testing::TestParamInfo<MessageCase>& caseInfo) { return std::string(caseInfo.param.name); });

INSTANTIATE_TEST_SUITE_P(
    Ready, DecideMessage,
    testing::Values(MessageCase{"Plain", Object{{"type", "ready"}}, ReadyMessage{}},
                    MessageCase{"ExtraKeysIgnored", Object{{"type", "ready"}, {"on", false}, {"title", "x"}}, ReadyMessage{}}),
    [](const testing::TestParamInfo<MessageCase>& caseInfo) { return std::string(caseInfo.param.name); });

INSTANTIATE_TEST_SUITE_P(
    Notify, DecideMessage,
    testing::Values(
        MessageCase{"NeitherTitleNorText", Object{{"type", "notify"}}, notify("Lumvex", "")},
        MessageCase{"TitleAndText", Object{{"type", "notify"}, {"title", "Hotovo"}, {"text", "Súbor uložený"}},
                    notify("Hotovo", "Súbor uložený")},
        MessageCase{"EmptyTitleIsKept", Object{{"type", "notify"}, {"title", ""}, {"text", "x"}}, notify("", "x")},
        MessageCase{"TitleNumber", Object{{"type", "notify"}, {"title", 5}}, notify("Lumvex", "")},
        MessageCase{"TitleNull", Object{{"type", "notify"}, {"title", kNull}}, notify("Lumvex", "")},
        MessageCase{"TitleBoolean", Object{{"type", "notify"}, {"title", true}}, notify("Lumvex", "")},
        MessageCase{"TitleObject", Object{{"type", "notify"}, {"title", Object{{"title", "x"}}}}, notify("Lumvex", "")},
        MessageCase{"TextNumberIsEmpty", Object{{"type", "notify"}, {"title", "T"}, {"text", 42}}, notify("T", "")},
        MessageCase{"TextArrayIsEmpty", Object{{"type", "notify"}, {"text", Array{"a"}}}, notify("Lumvex", "")},
        MessageCase{"KeyNamesAreExact", Object{{"type", "notify"}, {"Title", "T"}, {"TEXT", "x"}}, notify("Lumvex", "")},
        MessageCase{"ExtraKeysIgnored", Object{{"type", "notify"}, {"title", "T"}, {"on", false}, {"mode", "dark"}},
                    notify("T", "")},
        MessageCase{"TitleOfExactlyEightyStays", Object{{"type", "notify"}, {"title", repeat("a", 80)}},
                    notify(repeat("a", 80), "")},
        MessageCase{"TitleOfEightyOneLosesTheLast", Object{{"type", "notify"}, {"title", repeat("a", 80) + "b"}},
                    notify(repeat("a", 80), "")},
        MessageCase{"HundredFlagsKeepEightyWhole", Object{{"type", "notify"}, {"title", repeat(kFlag, 100)}},
                    notify(repeat(kFlag, 80), "")},
        MessageCase{"ZwjSequencesCountOnce", Object{{"type", "notify"}, {"title", repeat(kFamily, 81)}},
                    notify(repeat(kFamily, 80), "")},
        MessageCase{"CombiningMarksStayWithTheirLetter", Object{{"type", "notify"}, {"title", repeat(kCombined, 90)}},
                    notify(repeat(kCombined, 80), "")},
        MessageCase{"TextOfExactly240Stays", Object{{"type", "notify"}, {"text", repeat("ž", 240)}},
                    notify("Lumvex", repeat("ž", 240))},
        MessageCase{"TextOf241LosesTheLast", Object{{"type", "notify"}, {"text", repeat("ž", 240) + "!"}},
                    notify("Lumvex", repeat("ž", 240))},
        MessageCase{"TextOfFlagsCutAt240", Object{{"type", "notify"}, {"text", repeat(kFlag, 300)}},
                    notify("Lumvex", repeat(kFlag, 240))},
        MessageCase{"TextLimitIsNotTheTitleLimit", Object{{"type", "notify"}, {"title", repeat("t", 100)}, {"text", repeat("x", 100)}},
                    notify(repeat("t", 80), repeat("x", 100))}),
    [](const testing::TestParamInfo<MessageCase>& caseInfo) { return std::string(caseInfo.param.name); });

INSTANTIATE_TEST_SUITE_P(
    Appearance, DecideMessage,
    testing::Values(
        MessageCase{"Light", Object{{"type", "appearance"}, {"mode", "light"}}, AppearanceMessage{Appearance::Light}},
        MessageCase{"Dark", Object{{"type", "appearance"}, {"mode", "dark"}}, AppearanceMessage{Appearance::Dark}},
        MessageCase{"NoMode", Object{{"type", "appearance"}}, AppearanceMessage{Appearance::FollowDesktop}},
        MessageCase{"DarkInCapitals", Object{{"type", "appearance"}, {"mode", "DARK"}}, AppearanceMessage{Appearance::FollowDesktop}},
        MessageCase{"DarkCapitalised", Object{{"type", "appearance"}, {"mode", "Dark"}}, AppearanceMessage{Appearance::FollowDesktop}},
        MessageCase{"DarkWithSpace", Object{{"type", "appearance"}, {"mode", "dark "}}, AppearanceMessage{Appearance::FollowDesktop}},
        MessageCase{"OtherWord", Object{{"type", "appearance"}, {"mode", "system"}}, AppearanceMessage{Appearance::FollowDesktop}},
        MessageCase{"Number", Object{{"type", "appearance"}, {"mode", 1}}, AppearanceMessage{Appearance::FollowDesktop}},
        MessageCase{"Null", Object{{"type", "appearance"}, {"mode", kNull}}, AppearanceMessage{Appearance::FollowDesktop}},
        MessageCase{"ExtraKeysIgnored", Object{{"type", "appearance"}, {"mode", "light"}, {"on", false}},
                    AppearanceMessage{Appearance::Light}}),
    [](const testing::TestParamInfo<MessageCase>& caseInfo) { return std::string(caseInfo.param.name); });

INSTANTIATE_TEST_SUITE_P(
    HotKey, DecideMessage,
    testing::Values(
        MessageCase{"NoOnSwitchesOn", Object{{"type", "hotkey"}}, HotKeyMessage{true}},
        MessageCase{"True", Object{{"type", "hotkey"}, {"on", true}}, HotKeyMessage{true}},
        MessageCase{"False", Object{{"type", "hotkey"}, {"on", false}}, HotKeyMessage{false}},
        MessageCase{"StringFalseIsNotABoolean", Object{{"type", "hotkey"}, {"on", "false"}}, HotKeyMessage{true}},
        MessageCase{"NumberZeroIsFalse", Object{{"type", "hotkey"}, {"on", 0}}, HotKeyMessage{false}},
        MessageCase{"NumberOneIsTrue", Object{{"type", "hotkey"}, {"on", 1}}, HotKeyMessage{true}},
        MessageCase{"NumberTwoIsNotABoolean", Object{{"type", "hotkey"}, {"on", 2}}, HotKeyMessage{true}},
        MessageCase{"NegativeNumberIsNotABoolean", Object{{"type", "hotkey"}, {"on", -1}}, HotKeyMessage{true}},
        MessageCase{"FractionIsNotABoolean", Object{{"type", "hotkey"}, {"on", 0.5}}, HotKeyMessage{true}},
        MessageCase{"Null", Object{{"type", "hotkey"}, {"on", kNull}}, HotKeyMessage{true}},
        MessageCase{"EmptyArray", Object{{"type", "hotkey"}, {"on", Array{}}}, HotKeyMessage{true}},
        MessageCase{"ExtraKeysIgnored", Object{{"type", "hotkey"}, {"on", false}, {"title", "x"}}, HotKeyMessage{false}}),
    [](const testing::TestParamInfo<MessageCase>& caseInfo) { return std::string(caseInfo.param.name); });

// ---- Page callbacks ----

TEST(PageCallbackTexts, HaveTheirFixedLengths) {
  struct Fixed {
    std::string_view text;
    std::size_t length;
  };
  const Fixed fixed[] = {
      {pagecallbacks::kFocusSearch, 37}, {pagecallbacks::kOpenSettings, 39}, {pagecallbacks::kOpenHelp, 31},
  };
  for (const Fixed& f : fixed) EXPECT_EQ(f.text.size(), f.length) << f.text;
}

TEST(NotifyFallbackCall, IsTheFallbackWithACompactArrayOfTitleAndText) {
  const auto call = [](std::string arguments) {
    return pagecallbacks::PageCall{"lxNotifyFallback", std::move(arguments)};
  };
  EXPECT_EQ(pagecallbacks::notifyFallbackCall("Hotovo", "Uložené"), call("[\"Hotovo\",\"Uložené\"]"));
  // An empty text still makes a two-element array.
  EXPECT_EQ(pagecallbacks::notifyFallbackCall("Lumvex", ""), call("[\"Lumvex\",\"\"]"));
  EXPECT_EQ(pagecallbacks::notifyFallbackCall("", ""), call("[\"\",\"\"]"));
}

TEST(CallBatch, ListsEachCallsNameAndArgumentsInOrder) {
  EXPECT_EQ(pagecallbacks::callBatch({}), "[]");
  EXPECT_EQ(pagecallbacks::callBatch({{"lxNativeReady", "[]"}, {"lxNotifyFallback", "[\"a\",\"b\"]"},
                                      {"lxNativeReady", ""}}),
            "[[\"lxNativeReady\",[]],[\"lxNotifyFallback\",[\"a\",\"b\"]],[\"lxNativeReady\",[]]]");
}

// The page must read back exactly the strings the shell holds: the batch is parsed back here as
// JSON, as WebKit parses it into the page's values.
TEST(NotifyFallbackCall, RoundTripsAwkwardStrings) {
  const std::vector<std::string> samples = {
      "plain",
      "say \"hi\" and 'bye'",
      "back\\slash \\\" \\u0041",
      "line\nbreak\r\nand\ttab",
      std::string("nul\0inside", 10),
      "\x01\x1f\x7f control",
      "line\u2028separator\u2029paragraph",
      "</script><script>alert(1)</script>",
      "Príliš žluťoučký kôň úpěl ďábelské ódy",
      "\U0001F468\u200D\U0001F469\u200D\U0001F467 \U0001F1F8\U0001F1F0 e\u0301",
      "]],[\"alert\",[1]],[[",
      "",
  };
  for (const std::string& title : samples) {
    for (const std::string& text : samples) {
      const auto call = pagecallbacks::notifyFallbackCall(title, text);
      ASSERT_TRUE(call.has_value());
      const auto parsed = nlohmann::json::parse(pagecallbacks::callBatch({*call}));
      ASSERT_EQ(parsed.size(), 1U);
      ASSERT_EQ(parsed[0][0], "lxNotifyFallback");
      ASSERT_EQ(parsed[0][1].size(), 2U);
      EXPECT_EQ(parsed[0][1][0].get<std::string>(), title);
      EXPECT_EQ(parsed[0][1][1].get<std::string>(), text);
    }
  }
}

TEST(NotifyFallbackCall, InvalidUtf8SendsNothing) {
  EXPECT_EQ(pagecallbacks::notifyFallbackCall("bad \xFF title", "text"), std::nullopt);
  EXPECT_EQ(pagecallbacks::notifyFallbackCall("title", "cut \xC5"), std::nullopt);
  EXPECT_EQ(pagecallbacks::notifyFallbackCall("\xED\xA0\x80", ""), std::nullopt);  // encoded surrogate
}

}  // namespace
}  // namespace lumvex
