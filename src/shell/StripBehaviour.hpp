#pragma once

#include <optional>

namespace lumvex::strip {

// How tall the strip is, in application pixels.
inline constexpr int kHeight = 44;
// In full screen the strip is hidden; the pointer brings it back from this many pixels at the
// window's top edge.
inline constexpr int kRevealEdge = 3;

enum class Button { Minimize, Maximize, Close, Menu };

// The name a screen reader reads for a strip button, the same on every desktop and in every
// locale: the application speaks Slovak. The maximise button restores a maximised window.
[[nodiscard]] constexpr const char* buttonName(Button button, bool maximized) noexcept {
  switch (button) {
    case Button::Minimize:
      return "Minimalizovať";
    case Button::Maximize:
      return maximized ? "Obnoviť" : "Maximalizovať";
    case Button::Close:
      return "Zavrieť";
    case Button::Menu:
      return "Ponuka";
  }
  return "";
}

// What decides whether the strip is on screen.
struct View {
  bool fullscreen = false;
  bool shown = true;               // as it is now
  std::optional<int> pointerY;     // in the window, from its top; nothing when outside it
  bool menuOpen = false;           // the strip's menu is open
  bool focusInStrip = false;       // a keyboard user is among the strip's buttons
};

// Out of full screen the strip is always there. In full screen it is hidden, and shown while the
// pointer is at the top edge; once shown it stays while the pointer is over it, the menu is open
// or the keyboard focus is in it.
[[nodiscard]] constexpr bool shown(const View& view) noexcept {
  if (!view.fullscreen || view.menuOpen || view.focusInStrip) return true;
  if (!view.pointerY) return false;
  return *view.pointerY < kRevealEdge || (view.shown && *view.pointerY < kHeight);
}

}  // namespace lumvex::strip
