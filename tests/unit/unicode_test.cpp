#include "common/Unicode.hpp"

#include <glib.h>
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <string_view>

namespace lumvex {
namespace {

std::string repeat(const std::string& piece, std::size_t times) {
  std::string out;
  for (std::size_t i = 0; i < times; ++i) out += piece;
  return out;
}

// GLib's validator: an oracle independent of the code under test.
bool isValidUtf8(const std::string& text) {
  return g_utf8_validate(text.data(), static_cast<gssize>(text.size()), nullptr);
}

// Clusters that are one user-perceived character each, though several code points.
const std::string kCombined = "e\u0301";                                          // e + combining acute
const std::string kStacked = "a\u0308\u0323\u0301";                               // a + three marks
const std::string kFamily = "\U0001F468\u200D\U0001F469\u200D\U0001F467\u200D\U0001F466";  // ZWJ sequence
const std::string kFlag = "\U0001F1F8\U0001F1F0";                                 // regional indicator pair
const std::string kThumb = "\U0001F44D\U0001F3FD";                                // emoji + skin tone
const std::string kKeycap = "1\uFE0F\u20E3";
const std::string kHangul = "\u1100\u1161\u11A8";                                 // L V T jamo
const std::string kRainbowFlag = "\U0001F3F3\uFE0F\u200D\U0001F308";

struct CutCase {
  const char* name;
  std::string text;
  std::size_t limit;
  std::string expected;
};

void PrintTo(const CutCase& c, std::ostream* os) { *os << c.name; }

class TruncateGraphemes : public testing::TestWithParam<CutCase> {};

TEST_P(TruncateGraphemes, KeepsWholeClustersUpToTheLimit) {
  const CutCase& c = GetParam();
  EXPECT_EQ(truncateGraphemes(c.text, c.limit), c.expected);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, TruncateGraphemes,
    testing::Values(
        CutCase{"Empty", "", 80, ""},
        CutCase{"EmptyLimitZero", "", 0, ""},
        CutCase{"LimitZero", "abc", 0, ""},
        CutCase{"ShorterStaysWhole", "abc", 80, "abc"},
        CutCase{"ExactlyAtLimit", repeat("x", 80), 80, repeat("x", 80)},
        CutCase{"OneOverLosesTheLast", repeat("x", 80) + "y", 80, repeat("x", 80)},
        CutCase{"CombiningMarkIsOneCharacter", repeat(kCombined, 81), 80, repeat(kCombined, 80)},
        CutCase{"SeveralMarksStayWithTheirBase", "b" + kStacked + "c", 2, "b" + kStacked},
        CutCase{"BaseWithThousandMarksIsOne", "a" + repeat("\u0301", 1000) + "b", 1, "a" + repeat("\u0301", 1000)},
        CutCase{"ZwjFamilyIsOneCharacter", repeat(kFamily, 3), 2, repeat(kFamily, 2)},
        CutCase{"ZwjFamilyExactlyAtLimit", repeat(kFamily, 80), 80, repeat(kFamily, 80)},
        CutCase{"ZwjRainbowFlag", kRainbowFlag + "x", 1, kRainbowFlag},
        CutCase{"HundredFlagsKeepEightyWhole", repeat(kFlag, 100), 80, repeat(kFlag, 80)},
        CutCase{"OddRegionalIndicatorPairsFromTheStart", repeat("\U0001F1F8", 3), 2, repeat("\U0001F1F8", 3)},
        CutCase{"OddRegionalIndicatorCut", repeat("\U0001F1F8", 3), 1, repeat("\U0001F1F8", 2)},
        CutCase{"SkinToneModifier", kThumb + kThumb, 1, kThumb},
        CutCase{"Keycap", kKeycap + kKeycap, 1, kKeycap},
        CutCase{"HangulJamoSyllable", kHangul + kHangul, 1, kHangul},
        CutCase{"CarriageReturnLineFeedIsOne", "a\r\nb", 2, "a\r\n"},
        CutCase{"MixedScripts", "Ľudo\u0301vít 🇸🇰 \U0001F44D\U0001F3FD!", 9, "Ľudo\u0301vít 🇸🇰"},
        CutCase{"EmbeddedNulCounts", std::string("a\0b", 3), 2, std::string("a\0", 2)},
        CutCase{"TwoHundredFortyOfTwoHundredFortyOne", repeat(kThumb, 241), 240, repeat(kThumb, 240)}),
    [](const testing::TestParamInfo<CutCase>& caseInfo) { return std::string(caseInfo.param.name); });

TEST(TruncateGraphemesText, ValidTextIsCutAsAByteForBytePrefix) {
  const std::string text = "Pr\u00edli\u0161 \u017elu\u0165ou\u010dk\u00fd k\u016f\u0148 " + kFamily + kFlag + "a\u0301";
  for (std::size_t limit = 0; limit <= 30; ++limit) {
    const std::string cut = truncateGraphemes(text, limit);
    EXPECT_EQ(text.compare(0, cut.size(), cut), 0) << "limit " << limit;
    EXPECT_TRUE(isValidUtf8(cut)) << "limit " << limit;
  }
}

// Page texts go on to D-Bus and into scripts, which need valid UTF-8: every invalid sequence
// becomes one U+FFFD, counted as one character, in short and cut texts alike.
TEST(TruncateGraphemesText, InvalidSequencesBecomeOneReplacementCharacterEach) {
  const std::string kReplacement = "\uFFFD";
  EXPECT_EQ(truncateGraphemes("\xFF", 80), kReplacement);
  EXPECT_EQ(truncateGraphemes("ab\xC3", 80), "ab" + kReplacement);                    // truncated sequence
  EXPECT_EQ(truncateGraphemes("\xF0\x9F\x98", 80), kReplacement);                     // truncated 4-byte lead
  EXPECT_EQ(truncateGraphemes("\xFF\xFEz", 2), kReplacement + kReplacement);          // cut after two
  EXPECT_EQ(truncateGraphemes("\xED\xA0\x80", 80), repeat(kReplacement, 3));          // encoded surrogate
  EXPECT_EQ(truncateGraphemes("\xC0\xAF", 80), repeat(kReplacement, 2));              // overlong '/'
  EXPECT_EQ(truncateGraphemes(repeat("x", 80) + "\xFF", 80), repeat("x", 80));
  EXPECT_EQ(truncateGraphemes(repeat("x", 79) + "\xFF", 80), repeat("x", 79) + kReplacement);
}

TEST(TruncateGraphemesText, LongTextKeepsItsFirstCharacters) {
  const std::string text = repeat(kFlag, 1'000'000);  // 8 MB
  EXPECT_EQ(truncateGraphemes(text, 80), repeat(kFlag, 80));
  EXPECT_EQ(truncateGraphemes(text, 2'000'000), text);
}

// Memory of which only the first `readable` bytes can be read: touching the rest ends the process.
class GuardedText {
 public:
  GuardedText(std::size_t size, std::size_t readable) : size_(size) {
    void* mapped = ::mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (mapped != MAP_FAILED) data_ = static_cast<char*>(mapped);
    if (data_ && ::mprotect(data_ + readable, size - readable, PROT_NONE) != 0) {
      ::munmap(data_, size_);
      data_ = nullptr;
    }
  }
  ~GuardedText() {
    if (data_) ::munmap(data_, size_);
  }
  GuardedText(const GuardedText&) = delete;
  GuardedText& operator=(const GuardedText&) = delete;

  char* data() const { return data_; }
  std::string_view view() const { return {data_, size_}; }

 private:
  char* data_ = nullptr;
  std::size_t size_;
};

// A 50 MB text is cut after reading only about as far as its first characters: everything past
// its first pages is unreadable, so reading (or copying) the whole text would crash the test.
TEST(TruncateGraphemesText, AHugeTextIsReadOnlyAsFarAsTheCut) {
  const std::size_t page = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
  const std::size_t readable = 4 * page;
  const GuardedText text(50'000'000 / page * page, readable);
  ASSERT_NE(text.data(), nullptr);
  const std::string start = repeat(kCombined, 100) + repeat(kFamily, 100) + repeat("x", 100);
  ASSERT_LT(start.size() + page, readable);
  std::memcpy(text.data(), start.data(), start.size());
  EXPECT_EQ(truncateGraphemes(text.view(), 80), repeat(kCombined, 80));
  EXPECT_EQ(truncateGraphemes(text.view(), 240), repeat(kCombined, 100) + repeat(kFamily, 100) + repeat("x", 40));
}

}  // namespace
}  // namespace lumvex
