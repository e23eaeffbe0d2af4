#include "common/Unicode.hpp"

#include <unicode/brkiter.h>
#include <unicode/normalizer2.h>
#include <unicode/unistr.h>
#include <unicode/utext.h>
#include <unicode/utf8.h>

#include <cstdint>
#include <limits>
#include <memory>

namespace lumvex {
namespace {

// ICU measures text in 32-bit indexes, and rewriting invalid input as UTF-8 can triple its
// size (one byte becomes U+FFFD). Longer texts are only looked at up to this many bytes.
constexpr std::size_t kLongestText = std::numeric_limits<int32_t>::max() / 3;

struct UTextClose {
  void operator()(UText* text) const noexcept { utext_close(text); }
};

std::string_view boundedForIcu(std::string_view text) {
  if (text.size() <= kLongestText) return text;
  std::size_t end = kLongestText;
  // Back to the start of a code point, so the bound itself makes no invalid sequence.
  for (int step = 0; step < 3 && (static_cast<unsigned char>(text[end]) & 0xC0U) == 0x80U; ++step) --end;
  return text.substr(0, end);
}

// ICU's reading of UTF-8, as the normaliser and the break iterator read the text. (GLib's
// g_utf8_validate_len would refuse a NUL byte, which is valid UTF-8 for U+0000.)
bool isValidUtf8(std::string_view text) {
  const auto* bytes = reinterpret_cast<const uint8_t*>(text.data());
  const auto length = static_cast<int32_t>(text.size());
  for (int32_t i = 0; i < length;) {
    UChar32 c;
    U8_NEXT(bytes, i, length, c);
    if (c < 0) return false;
  }
  return true;
}

}  // namespace

bool canonicallyEqual(std::string_view a, std::string_view b) {
  if (a == b) return true;
  if (a.size() > kLongestText || b.size() > kLongestText) return false;  // compared byte for byte
  if (!isValidUtf8(a) || !isValidUtf8(b)) return false;
  UErrorCode status = U_ZERO_ERROR;
  const icu::Normalizer2* nfc = icu::Normalizer2::getNFCInstance(status);
  if (U_FAILURE(status)) return false;
  const auto left = nfc->normalize(icu::UnicodeString::fromUTF8(icu::StringPiece(a.data(), static_cast<int32_t>(a.size()))), status);
  const auto right = nfc->normalize(icu::UnicodeString::fromUTF8(icu::StringPiece(b.data(), static_cast<int32_t>(b.size()))), status);
  return U_SUCCESS(status) && left == right;
}

std::string truncateGraphemes(std::string_view fullText, std::size_t limit) {
  const std::string_view text = boundedForIcu(fullText);
  // The clusters are counted over the UTF-8 text where it lies, only as far as the limit: a long
  // text costs no more than its first `limit` characters (and the start of the next one).
  UErrorCode status = U_ZERO_ERROR;
  const std::unique_ptr<UText, UTextClose> utf8(
      utext_openUTF8(nullptr, text.data(), static_cast<int64_t>(text.size()), &status));
  std::unique_ptr<icu::BreakIterator> clusters(icu::BreakIterator::createCharacterInstance(icu::Locale::getRoot(), status));
  if (U_SUCCESS(status)) clusters->setText(utf8.get(), status);
  if (U_FAILURE(status)) return std::string(text);
  // Break positions over a UTF-8 text are byte offsets into it; the last one is its end.
  int32_t end = clusters->first();
  for (std::size_t count = 0; count < limit; ++count) {
    const int32_t next = clusters->next();
    if (next == icu::BreakIterator::DONE) break;
    end = next;
  }
  const std::string_view kept = text.substr(0, static_cast<std::size_t>(end));
  if (isValidUtf8(kept)) return std::string(kept);
  // Each invalid sequence becomes U+FFFD, as the break iterator read it.
  std::string out;
  icu::UnicodeString::fromUTF8(icu::StringPiece(kept.data(), static_cast<int32_t>(kept.size()))).toUTF8String(out);
  return out;
}

}  // namespace lumvex
