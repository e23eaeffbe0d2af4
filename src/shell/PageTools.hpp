#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/Environment.hpp"

namespace lumvex {

// ---- Zoom ------------------------------------------------------------------------------------

namespace zoom {
inline constexpr double kDefault = 1.0;
// The levels Ctrl+plus and Ctrl+minus step through, smallest first.
inline constexpr double kLevels[] = {0.5, 0.67, 0.75, 0.8, 0.9, 1.0, 1.1, 1.25, 1.5, 1.75, 2.0, 2.5, 3.0};
}  // namespace zoom

enum class ZoomStep { In, Out, Reset };

// The zoom level after a step from `current`: the next level of zoom::kLevels above (In) or
// below (Out) it, staying at the end of the list; Reset gives zoom::kDefault. A level between two
// of the list (a hand-edited file) steps to its neighbour in that direction.
double nextZoomLevel(double current, ZoomStep step);

// A saved zoom level as it is applied: one within the list's range, else nothing.
std::optional<double> usableZoomLevel(double saved);

// ---- Spell checking --------------------------------------------------------------------------

// The dictionaries for text fields, from the locale's language names in order of preference
// (g_get_language_names(): "sk_SK.UTF-8", "sk_SK", "sk", "C"): each language once, as its
// most specific name without encoding or modifier ("sk_SK"), in that order; "C" and "POSIX" are
// no language. English ("en_US") comes last unless an English one is there already.
std::vector<std::string> spellCheckingLanguages(std::span<const std::string> languageNames);

// ---- Find in the page ------------------------------------------------------------------------

namespace find {
// Matches counted at most; WebKit reports a count above it as more than it can say.
inline constexpr unsigned kMatchLimit = 1000;
inline constexpr const char* kNothingFound = "Nenašlo sa";
}  // namespace find

enum class FindMove { NewSearch, Next, Previous };

// The match that is shown after `move`, numbered from 1, with `total` matches in the page
// (total above find::kMatchLimit: more than the limit, the last one's number unknown). A new
// search shows the first match; Next and Previous wrap around the ends. 0: none, or a number
// the shell cannot know (Previous from the first of more than the limit).
unsigned nextFindMatch(unsigned current, unsigned total, FindMove move);

// The find bar's count: "2 z 3" (the current match of all), "Nenašlo sa" when nothing matches,
// "viac ako 1000" in place of a total above the limit, and the total alone when the current
// match's number is not known.
std::string findCountText(unsigned current, unsigned total);

// ---- Printing --------------------------------------------------------------------------------

namespace printing {
inline constexpr const char* kDialogTitle = "Tlačiť";
}  // namespace printing

// ---- The right-click menu --------------------------------------------------------------------

// What WebKit offers in a right-click menu, as far as the shell decides about it.
enum class ContextEntry {
  Separator,
  Cut,
  Copy,
  Paste,
  SelectAll,
  SpellingGuess,  // a suggested word in a text field, labelled with the word
  OpenLink,       // WebKit opens the link in the window, or in a new one
  CopyLink,
  InspectElement,
  Other,  // everything else: navigation, images, media, fonts, input methods, downloads
};

// One item of the menu as it is shown; a null label keeps WebKit's own (the guessed word).
enum class ContextItem {
  Separator,
  Cut,
  Copy,
  Paste,
  SelectAll,
  SpellingGuess,
  OpenLinkInBrowser,
  CopyLink,
  InspectElement,
};
struct PlannedContextItem {
  ContextItem item;
  const char* label;
  // By the labels' text: the same label may sit at different addresses (a string literal of each
  // translation unit, which a sanitizer build does not merge).
  bool operator==(const PlannedContextItem& other) const {
    if (item != other.item || (label == nullptr) != (other.label == nullptr)) return false;
    return label == nullptr || std::string_view(label) == other.label;
  }
};

namespace contextmenu {
// The same words as the "Úpravy" menu.
inline constexpr const char* kCut = "Vystrihnúť";
inline constexpr const char* kCopy = "Kopírovať";
inline constexpr const char* kPaste = "Vložiť";
inline constexpr const char* kSelectAll = "Vybrať všetko";
inline constexpr const char* kOpenLinkInBrowser = "Otvoriť odkaz v prehliadači";
inline constexpr const char* kCopyLink = "Kopírovať odkaz";
inline constexpr const char* kInspectElement = "Preskúmať prvok";
}  // namespace contextmenu

// The right-click menu made from WebKit's: only the editing items, spelling suggestions and, on
// a link, "open in browser" (once, in place of WebKit's ways of opening it) and "copy link";
// "Inspect element" only in developer mode. Slovak labels. Separators stay only between
// groups: none first, last or twice in a row. An empty plan shows no menu.
std::vector<PlannedContextItem> planContextMenu(std::span<const ContextEntry> offered, bool developerMode);

// ---- Developer mode --------------------------------------------------------------------------

// LUMVEX_DEVTOOLS=1 (exactly) enables WebKit's inspector.
bool developerModeRequested(const Environment& environment);

}  // namespace lumvex
