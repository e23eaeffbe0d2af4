#include "shell/PageTools.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

namespace lumvex {
namespace {

struct ZoomCase {
  double current;
  ZoomStep step;
  double expected;
};

TEST(Zoom, StepsThroughTheLevelsAndStopsAtTheEnds) {
  const ZoomCase cases[] = {
      {1.0, ZoomStep::In, 1.1},
      {1.0, ZoomStep::Out, 0.9},
      {2.5, ZoomStep::Reset, 1.0},
      {3.0, ZoomStep::In, 3.0},
      {0.5, ZoomStep::Out, 0.5},
      // Between two levels (a hand-edited file), or off by what text keeps of a level.
      {1.2, ZoomStep::In, 1.25},
      {1.2, ZoomStep::Out, 1.1},
      {1.2499, ZoomStep::In, 1.5},
      {0.6700001, ZoomStep::Out, 0.5},
      // Beyond the list's ends, a step comes back into it.
      {5.0, ZoomStep::Out, 3.0},
      {0.1, ZoomStep::In, 0.5},
  };
  for (const ZoomCase& c : cases) {
    EXPECT_DOUBLE_EQ(nextZoomLevel(c.current, c.step), c.expected) << c.current << " step " << int(c.step);
  }
}

TEST(Zoom, OnlyASavedLevelWithinTheRangeIsApplied) {
  EXPECT_EQ(usableZoomLevel(1.25), 1.25);
  EXPECT_EQ(usableZoomLevel(0.5), 0.5);
  EXPECT_EQ(usableZoomLevel(3.0), 3.0);
  for (double bad : {0.0, -1.0, 0.3, 3.5, 1e300, std::nan(""), std::numeric_limits<double>::infinity()}) {
    EXPECT_EQ(usableZoomLevel(bad), std::nullopt) << bad;
  }
}

struct LanguageCase {
  std::vector<std::string> names;
  std::vector<std::string> expected;
};

TEST(SpellChecking, TheLocalesLanguagesWithEnglishBeside) {
  const LanguageCase cases[] = {
      {{"sk_SK.UTF-8", "sk_SK", "sk.UTF-8", "sk", "C"}, {"sk_SK", "en_US"}},
      // LANGUAGE lists several, in order of preference; a modifier is no part of the dictionary.
      {{"cs_CZ.UTF-8", "cs_CZ", "cs", "de_AT", "de", "C"}, {"cs_CZ", "de_AT", "en_US"}},
      {{"sr_RS.UTF-8@latin", "sr_RS@latin", "sr_RS", "sr", "C"}, {"sr_RS", "en_US"}},
      // A bare language, then its specific name: the specific one, in the first one's place.
      {{"sk", "sk_SK", "fr", "C"}, {"sk_SK", "fr", "en_US"}},
      // English already there: not added twice, and where the user put it.
      {{"en_GB.UTF-8", "en_GB", "en", "C"}, {"en_GB"}},
      {{"de_DE", "en_US", "C"}, {"de_DE", "en_US"}},
      // No language set at all.
      {{"C"}, {"en_US"}},
      {{"POSIX", "C"}, {"en_US"}},
      {{}, {"en_US"}},
  };
  for (const LanguageCase& c : cases) {
    EXPECT_EQ(spellCheckingLanguages(c.names), c.expected)
        << c.names.size() << " names, first " << (c.names.empty() ? "" : c.names[0]);
  }
}

TEST(FindInPage, TheCountReadsCurrentOfAllOrNothingFound) {
  const struct {
    unsigned current, total;
    const char* expected;
  } cases[] = {
      {0, 0, "Nenašlo sa"},
      {1, 1, "1 z 1"},
      {2, 3, "2 z 3"},
      {1000, 1000, "1000 z 1000"},
      // More matches than are counted: WebKit says only that there are more.
      {7, 1001, "7 z viac ako 1000"},
      {7, 0xFFFFFFFFu, "7 z viac ako 1000"},
      {0, 0xFFFFFFFFu, "viac ako 1000"},
  };
  for (const auto& c : cases) EXPECT_EQ(findCountText(c.current, c.total), c.expected) << c.current << "/" << c.total;
}

TEST(FindInPage, NextAndPreviousWrapAroundAndANewSearchStartsAtTheFirst) {
  using enum FindMove;
  const unsigned many = 0xFFFFFFFFu;  // above the limit
  const struct {
    unsigned current, total;
    FindMove move;
    unsigned expected;
  } cases[] = {
      {0, 3, NewSearch, 1}, {3, 3, NewSearch, 1}, {0, 0, NewSearch, 0},
      {1, 3, Next, 2},      {3, 3, Next, 1},      {1, 1, Next, 1},
      {2, 3, Previous, 1},  {1, 3, Previous, 3},  {1, 1, Previous, 1},
      {2, 0, Next, 0},      {2, 0, Previous, 0},
      // The page changed under the bar: fewer matches than the number shown.
      {5, 3, Next, 1},      {5, 3, Previous, 3},
      // Above the limit the count goes on, and the last match's number is unknown.
      {1000, many, Next, 1001}, {1, many, Previous, 0}, {0, many, Next, 0}, {4, many, Previous, 3},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(nextFindMatch(c.current, c.total, c.move), c.expected)
        << c.current << "/" << c.total << " move " << int(c.move);
  }
}

using enum ContextEntry;
using Item = ContextItem;
namespace cm = contextmenu;

struct MenuCase {
  const char* what;
  std::vector<ContextEntry> offered;
  bool developerMode;
  std::vector<PlannedContextItem> expected;
};

TEST(ContextMenu, OffersOnlyEditingAndLinkItemsInSlovak) {
  const PlannedContextItem sep{Item::Separator, nullptr};
  const MenuCase cases[] = {
      {"the page itself: navigation only, so no menu", {Other, Other, Other, Other}, false, {}},
      {"a text field",
       {Other, Separator, Cut, Copy, Paste, Other, Separator, SelectAll, Separator, Other, Other},
       false,
       {{Item::Cut, cm::kCut}, {Item::Copy, cm::kCopy}, {Item::Paste, cm::kPaste}, sep,
        {Item::SelectAll, cm::kSelectAll}}},
      {"a misspelt word: the guesses keep their words",
       {SpellingGuess, SpellingGuess, Separator, Other, Other, Separator, Cut, Copy, Paste},
       false,
       {{Item::SpellingGuess, nullptr}, {Item::SpellingGuess, nullptr}, sep, {Item::Cut, cm::kCut},
        {Item::Copy, cm::kCopy}, {Item::Paste, cm::kPaste}}},
      {"a link: opened in the browser once, and copied",
       {OpenLink, OpenLink, Other, CopyLink, Separator, Other, Other, Other, Other},
       false,
       {{Item::OpenLinkInBrowser, cm::kOpenLinkInBrowser}, {Item::CopyLink, cm::kCopyLink}}},
      {"selected text in a link",
       {OpenLink, OpenLink, Other, CopyLink, Separator, Copy, Separator, InspectElement},
       false,
       {{Item::OpenLinkInBrowser, cm::kOpenLinkInBrowser}, {Item::CopyLink, cm::kCopyLink}, sep,
        {Item::Copy, cm::kCopy}}},
      {"developer mode: inspect, after a separator",
       {OpenLink, CopyLink, Separator, InspectElement},
       true,
       {{Item::OpenLinkInBrowser, cm::kOpenLinkInBrowser}, {Item::CopyLink, cm::kCopyLink}, sep,
        {Item::InspectElement, cm::kInspectElement}}},
      {"developer mode on the page itself", {Other, Other, Separator, InspectElement}, true,
       {{Item::InspectElement, cm::kInspectElement}}},
      {"no inspector without developer mode", {Separator, InspectElement, Separator}, false, {}},
  };
  for (const MenuCase& c : cases) {
    EXPECT_EQ(planContextMenu(c.offered, c.developerMode), c.expected) << c.what;
  }
}

TEST(DeveloperMode, OnlyLumvexDevtoolsOneTurnsItOn) {
  EXPECT_TRUE(developerModeRequested({{"LUMVEX_DEVTOOLS", "1"}}));
  for (const char* value : {"", "0", "true", "yes", " 1", "10"}) {
    EXPECT_FALSE(developerModeRequested({{"LUMVEX_DEVTOOLS", value}})) << value;
  }
  EXPECT_FALSE(developerModeRequested({}));
}

}  // namespace
}  // namespace lumvex
