#include "common/Unicode.hpp"

#include <unicode/brkiter.h>
#include <unicode/normalizer2.h>
#include <unicode/unistr.h>
#include <unicode/utf8.h>

#include <memory>

namespace lumvex {
namespace {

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
  if (!isValidUtf8(a) || !isValidUtf8(b)) return false;
  UErrorCode status = U_ZERO_ERROR;
  const icu::Normalizer2* nfc = icu::Normalizer2::getNFCInstance(status);
  if (U_FAILURE(status)) return false;
  const auto left = nfc->normalize(icu::UnicodeString::fromUTF8(icu::StringPiece(a.data(), static_cast<int32_t>(a.size()))), status);
  const auto right = nfc->normalize(icu::UnicodeString::fromUTF8(icu::StringPiece(b.data(), static_cast<int32_t>(b.size()))), status);
  return U_SUCCESS(status) && left == right;
}

std::string truncateGraphemes(std::string_view text, std::size_t limit) {
  const auto whole = icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), static_cast<int32_t>(text.size())));
  UErrorCode status = U_ZERO_ERROR;
  std::unique_ptr<icu::BreakIterator> clusters(icu::BreakIterator::createCharacterInstance(icu::Locale::getRoot(), status));
  if (U_FAILURE(status)) return std::string(text);
  clusters->setText(whole);
  std::size_t count = 0;
  int32_t end = clusters->first();
  while (count < limit) {
    const int32_t next = clusters->next();
    if (next == icu::BreakIterator::DONE) return isValidUtf8(text) ? std::string(text) : [&] {
      std::string out;
      whole.toUTF8String(out);
      return out;
    }();
    end = next;
    ++count;
  }
  if (clusters->next() == icu::BreakIterator::DONE) {
    // Exactly `limit` characters: the text stays whole.
    if (isValidUtf8(text)) return std::string(text);
  }
  std::string out;
  whole.tempSubString(0, end).toUTF8String(out);
  return out;
}

}  // namespace lumvex
