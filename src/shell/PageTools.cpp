/*
 * Works out the answers behind the page's zoom, spell checking, find bar and right-click menu,
 * without calling WebKit or GTK. Each function depends on its arguments alone and keeps nothing
 * between calls, so the current zoom level or match number has to be passed in again for every
 * step. The 0 that nextFindMatch gives for an unknown position is what findCountText reads as
 * "show the total alone".
 */
#include "shell/PageTools.hpp"

#include <algorithm>
#include <cmath>
#include <iterator>
#include <utility>

namespace lumvex {
namespace {

// Levels that differ by less than this are the same level (saved values pass through text).
constexpr double kSameLevel = 0.005;

// Without an underscore, find gives npos and the whole name is the language. The result points
// into the caller's characters.
std::string_view languageOf(std::string_view name) { return name.substr(0, name.find('_')); }

}  // namespace

double nextZoomLevel(double current, ZoomStep step) {
  const auto levels = std::span(zoom::kLevels);
  switch (step) {
    case ZoomStep::Reset:
      return zoom::kDefault;
    case ZoomStep::In: {
      // The tolerance keeps a rounded level from stepping onto itself: from 1.0999, 1.1 is not
      // above 1.1049, so the step goes to 1.25.
      const auto above = std::find_if(levels.begin(), levels.end(),
                                      [&](double level) { return level > current + kSameLevel; });
      return above == levels.end() ? levels.back() : *above;
    }
    case ZoomStep::Out: {
      // Searched from the largest level down, so that the first hit is the nearest one below.
      const auto below = std::find_if(levels.rbegin(), levels.rend(),
                                      [&](double level) { return level < current - kSameLevel; });
      return below == levels.rend() ? levels.front() : *below;
    }
  }
  return zoom::kDefault;
}

std::optional<double> usableZoomLevel(double saved) {
  // NaN compares false with both bounds and would pass without the isfinite test.
  if (!std::isfinite(saved) || saved < zoom::kLevels[0] - kSameLevel ||
      saved > std::end(zoom::kLevels)[-1] + kSameLevel) {
    return std::nullopt;
  }
  return saved;
}

std::vector<std::string> spellCheckingLanguages(std::span<const std::string> languageNames) {
  std::vector<std::string> chosen;
  for (const std::string& full : languageNames) {
    std::string_view name = full;
    name = name.substr(0, name.find_first_of(".@"));
    if (name.empty() || name == "C" || name == "POSIX") continue;
    const auto sameLanguage = std::find_if(chosen.begin(), chosen.end(), [&](const std::string& kept) {
      return languageOf(kept) == languageOf(name);
    });
    // A later region of a kept language is dropped: "en_GB" then "en_US" keeps "en_GB". A
    // replacement takes over the earlier entry's place, which preserves the order of preference.
    if (sameLanguage == chosen.end()) {
      chosen.emplace_back(name);
    } else if (sameLanguage->find('_') == std::string::npos && name.find('_') != std::string_view::npos) {
      *sameLanguage = std::string(name);  // "sk" then "sk_SK": the more specific one
    }
  }
  const bool hasEnglish =
      std::any_of(chosen.begin(), chosen.end(), [](const std::string& kept) { return languageOf(kept) == "en"; });
  if (!hasEnglish) chosen.emplace_back("en_US");
  return chosen;
}

unsigned nextFindMatch(unsigned current, unsigned total, FindMove move) {
  if (total == 0) return 0;
  const bool overLimit = total > find::kMatchLimit;
  switch (move) {
    case FindMove::NewSearch:
      return 1;
    case FindMove::Next:
      if (current == 0) return 0;
      // No wrap here, because the last match's number is unknown: 1000 goes on to 1001.
      if (overLimit) return current + 1;
      return current >= total ? 1 : current + 1;
    case FindMove::Previous:
      if (current == 0) return 0;
      if (current == 1) return overLimit ? 0 : total;
      // The total can be smaller than the number passed in: from 7 with 3 matches, Previous lands
      // on 3.
      return current > total ? total : current - 1;
  }
  return 0;
}

std::string findCountText(unsigned current, unsigned total) {
  if (total == 0) return find::kNothingFound;
  const std::string all =
      total > find::kMatchLimit ? "viac ako " + std::to_string(find::kMatchLimit) : std::to_string(total);
  if (current == 0) return all;
  return std::to_string(current) + " z " + all;
}

std::vector<PlannedContextItem> planContextMenu(std::span<const ContextEntry> offered, bool developerMode) {
  std::vector<PlannedContextItem> plan;
  bool separatorDue = false;
  bool linkOpenerShown = false;
  // A separator is only remembered until an item follows it, so leading, trailing and repeated
  // ones vanish: Separator, Cut, Separator, Other, Separator, Copy becomes Cut, Separator, Copy.
  const auto add = [&](ContextItem item, const char* label) {
    if (separatorDue && !plan.empty()) plan.push_back({ContextItem::Separator, nullptr});
    separatorDue = false;
    plan.push_back({item, label});
  };
  for (const ContextEntry entry : offered) {
    switch (entry) {
      case ContextEntry::Separator:
        separatorDue = true;
        break;
      case ContextEntry::Cut:
        add(ContextItem::Cut, contextmenu::kCut);
        break;
      case ContextEntry::Copy:
        add(ContextItem::Copy, contextmenu::kCopy);
        break;
      case ContextEntry::Paste:
        add(ContextItem::Paste, contextmenu::kPaste);
        break;
      case ContextEntry::SelectAll:
        add(ContextItem::SelectAll, contextmenu::kSelectAll);
        break;
      case ContextEntry::SpellingGuess:
        add(ContextItem::SpellingGuess, nullptr);
        break;
      case ContextEntry::OpenLink:
        // exchange returns the old flag while setting it, so only the first link entry adds the
        // item, at its own position.
        if (!std::exchange(linkOpenerShown, true)) add(ContextItem::OpenLinkInBrowser, contextmenu::kOpenLinkInBrowser);
        break;
      case ContextEntry::CopyLink:
        add(ContextItem::CopyLink, contextmenu::kCopyLink);
        break;
      case ContextEntry::InspectElement:
        if (developerMode) add(ContextItem::InspectElement, contextmenu::kInspectElement);
        break;
      // Skipped without clearing separatorDue, so the groups on either side stay apart.
      case ContextEntry::Other:
        break;
    }
  }
  return plan;
}

bool developerModeRequested(const Environment& environment) {
  const auto it = environment.find("LUMVEX_DEVTOOLS");
  return it != environment.end() && it->second == "1";
}

}  // namespace lumvex
