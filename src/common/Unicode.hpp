#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace lumvex {

// True when the two UTF-8 texts are canonically equivalent (equal after NFC normalisation).
// Texts that are not valid UTF-8 are compared byte for byte.
bool canonicallyEqual(std::string_view a, std::string_view b);

// The first `limit` user-perceived characters (extended grapheme clusters) of a UTF-8 text.
// A text of at most `limit` characters comes back unchanged; a cut never splits a cluster
// and adds no mark. Invalid UTF-8 sequences count as one character each (U+FFFD). The text is
// read where it lies and only as far as those characters: it is never copied whole.
std::string truncateGraphemes(std::string_view text, std::size_t limit);

}  // namespace lumvex
