#pragma once
// Shared by the fuzz targets: failing a property, and readings of text that do not go through the
// code under test (a UTF-8 check of its own, every boundary of the whole text from ICU's C break
// iterator, where the code under test counts clusters with the C++ one and stops at its limit).

#include <fuzzer/FuzzedDataProvider.h>
#include <unicode/ubrk.h>
#include <unicode/utext.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace lumvex::fuzz {

// A property does not hold: print what and stop, so that libFuzzer keeps the input.
[[noreturn]] inline void fail(std::string_view what, std::string_view detail = {}) {
  std::fprintf(stderr, "PROPERTY FAILED: %.*s\n", static_cast<int>(what.size()), what.data());
  if (!detail.empty()) std::fprintf(stderr, "  %.*s\n", static_cast<int>(detail.size()), detail.data());
  std::abort();
}

inline void require(bool holds, std::string_view what, std::string_view detail = {}) {
  if (!holds) fail(what, detail);
}

// Well-formed UTF-8 (RFC 3629): shortest forms only, no surrogates, nothing past U+10FFFF.
// NUL is a character like any other.
inline bool isUtf8(std::string_view text) {
  const auto* s = reinterpret_cast<const unsigned char*>(text.data());
  const std::size_t n = text.size();
  std::size_t i = 0;
  while (i < n) {
    const unsigned char c = s[i];
    if (c < 0x80) {
      ++i;
      continue;
    }
    std::size_t length = 0;
    unsigned char low = 0x80, high = 0xBF;  // range of the second byte
    if (c >= 0xC2 && c <= 0xDF) {
      length = 2;
    } else if (c == 0xE0) {
      length = 3, low = 0xA0;
    } else if ((c >= 0xE1 && c <= 0xEC) || c == 0xEE || c == 0xEF) {
      length = 3;
    } else if (c == 0xED) {
      length = 3, high = 0x9F;
    } else if (c == 0xF0) {
      length = 4, low = 0x90;
    } else if (c >= 0xF1 && c <= 0xF3) {
      length = 4;
    } else if (c == 0xF4) {
      length = 4, high = 0x8F;
    } else {
      return false;
    }
    if (n - i < length) return false;
    if (s[i + 1] < low || s[i + 1] > high) return false;
    for (std::size_t k = 2; k < length; ++k) {
      if (s[i + k] < 0x80 || s[i + k] > 0xBF) return false;
    }
    i += length;
  }
  return true;
}

// Byte offsets of the extended grapheme cluster boundaries of a UTF-8 text, 0 and its size
// included. Invalid sequences read as U+FFFD, as ICU's UTF-8 text access reads them.
inline std::vector<std::size_t> graphemeBoundaries(std::string_view text) {
  std::vector<std::size_t> boundaries;
  UErrorCode status = U_ZERO_ERROR;
  struct TextClose {
    void operator()(UText* t) const noexcept { utext_close(t); }
  };
  struct BreakClose {
    void operator()(UBreakIterator* b) const noexcept { ubrk_close(b); }
  };
  std::unique_ptr<UText, TextClose> utext(
      utext_openUTF8(nullptr, text.data(), static_cast<int64_t>(text.size()), &status));
  std::unique_ptr<UBreakIterator, BreakClose> breaks(ubrk_open(UBRK_CHARACTER, "", nullptr, 0, &status));
  if (U_FAILURE(status)) fail("ICU break iterator", u_errorName(status));
  ubrk_setUText(breaks.get(), utext.get(), &status);
  if (U_FAILURE(status)) fail("ICU break iterator text", u_errorName(status));
  for (int32_t at = ubrk_first(breaks.get()); at != UBRK_DONE; at = ubrk_next(breaks.get())) {
    boundaries.push_back(static_cast<std::size_t>(at));
  }
  return boundaries;
}

inline std::size_t graphemeCount(std::string_view text) {
  return graphemeBoundaries(text).size() - 1;
}

inline std::string printable(std::string_view text) {
  std::string out = "\"";
  for (const unsigned char c : text) {
    if (c >= 0x20 && c < 0x7F && c != '"' && c != '\\') {
      out.push_back(static_cast<char>(c));
    } else {
      char escape[5];
      std::snprintf(escape, sizeof escape, "\\x%02X", c);
      out += escape;
    }
  }
  return out + "\"";
}

// `text` as a JSON string literal: control characters, quotes and backslashes escaped (\uXXXX),
// other ASCII characters escaped or not as the fuzzer chooses, the rest as they are.
inline std::string jsonStringLiteral(std::string_view text, FuzzedDataProvider& choices) {
  std::string out = "\"";
  for (const unsigned char c : text) {
    const bool mustEscape = c < 0x20 || c == '"' || c == '\\';
    if (mustEscape || (c < 0x80 && choices.ConsumeBool())) {
      char escape[7];
      std::snprintf(escape, sizeof escape, "\\u%04X", c);
      out += escape;
    } else {
      out.push_back(static_cast<char>(c));
    }
  }
  return out + "\"";
}

}  // namespace lumvex::fuzz
