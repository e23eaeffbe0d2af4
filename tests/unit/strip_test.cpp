#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "shell/KeyDecision.hpp"
#include "shell/StripBehaviour.hpp"

namespace lumvex {
namespace {

TEST(Strip, ButtonsAreNamedInSlovakAndMaximiseBecomesRestore) {
  using strip::Button;
  const struct {
    Button button;
    bool maximized;
    std::string expected;
  } cases[] = {
      {Button::Minimize, false, "Minimalizovať"}, {Button::Maximize, false, "Maximalizovať"},
      {Button::Maximize, true, "Obnoviť"},        {Button::Close, true, "Zavrieť"},
      {Button::Menu, false, "Ponuka"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(strip::buttonName(c.button, c.maximized), c.expected) << c.expected;
  }
}

TEST(Strip, InFullScreenItShowsFromTheTopEdgeAndStaysWhileThePointerOrTheKeyboardIsInIt) {
  using strip::kHeight;
  using strip::kRevealEdge;
  const struct {
    strip::View view;
    bool expected;
    const char* what;
  } cases[] = {
      {{.fullscreen = false, .shown = true, .pointerY = std::nullopt}, true, "not full screen"},
      {{.fullscreen = false, .shown = true, .pointerY = 400}, true, "not full screen, pointer on the page"},
      {{.fullscreen = true, .shown = true, .pointerY = 400}, false, "pointer on the page"},
      {{.fullscreen = true, .shown = true, .pointerY = std::nullopt}, false, "pointer outside the window"},
      {{.fullscreen = true, .shown = false, .pointerY = kRevealEdge - 1}, true, "pointer at the top edge"},
      {{.fullscreen = true, .shown = false, .pointerY = 0}, true, "pointer at the topmost row"},
      {{.fullscreen = true, .shown = false, .pointerY = kRevealEdge}, false, "just below the edge, hidden"},
      {{.fullscreen = true, .shown = false, .pointerY = kHeight - 1}, false, "where the strip would be, hidden"},
      {{.fullscreen = true, .shown = true, .pointerY = kHeight - 1}, true, "over the shown strip"},
      {{.fullscreen = true, .shown = true, .pointerY = kHeight}, false, "just below the shown strip"},
      {{.fullscreen = true, .shown = true, .pointerY = 400, .menuOpen = true}, true, "menu open"},
      {{.fullscreen = true, .shown = false, .pointerY = std::nullopt, .focusInStrip = true}, true, "keyboard in it"},
  };
  for (const auto& c : cases) EXPECT_EQ(strip::shown(c.view), c.expected) << c.what;
}

TEST(PaneKeys, F6CyclesPageAndStripEscapeLeavesTheStripModifiedKeysDoNothing) {
  using enum PaneKey;
  using enum FocusPane;
  const PaneModifiers none{}, ctrl{.ctrl = true}, shift{.shift = true}, alt{.alt = true}, super{.super = true};
  const struct {
    PaneKey key;
    PaneModifiers modifiers;
    FocusPane focus;
    PaneMove expected;
    const char* what;
  } cases[] = {
      {F6, none, Page, PaneMove::ToStrip, "F6 in the page"},
      {F6, none, Strip, PaneMove::ToPage, "F6 in the strip"},
      {F6, ctrl, Page, PaneMove::ToStrip, "Ctrl+F6 in the page"},
      {F6, shift, Strip, PaneMove::ToPage, "Shift+F6 in the strip"},
      {F6, none, Elsewhere, PaneMove::ToPage, "F6 in the find bar"},
      {F6, alt, Page, PaneMove::None, "Alt+F6 is the desktop's"},
      {F6, super, Strip, PaneMove::None, "Super+F6 is the desktop's"},
      {Escape, none, Strip, PaneMove::ToPage, "Escape in the strip"},
      {Escape, none, Page, PaneMove::None, "Escape the page left"},
      {Escape, none, Elsewhere, PaneMove::None, "Escape in the find bar is its own"},
      {Escape, shift, Strip, PaneMove::None, "Shift+Escape"},
      {Other, none, Strip, PaneMove::None, "Tab and arrows are GTK's"},
  };
  for (const auto& c : cases) EXPECT_EQ(paneMove(c.key, c.modifiers, c.focus), c.expected) << c.what;
}

}  // namespace
}  // namespace lumvex
