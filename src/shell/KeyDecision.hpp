#pragma once

namespace lumvex {

// The page's web process as the shell sees it.
enum class PageProcess {
  Running,       // answers: the page gets keys first
  Unresponsive,  // WebKit reports that it stopped answering (a script that never returns)
  Gone,          // ended, and no page has been committed since
};

enum class KeyOrder {
  PageFirst,   // the page first, the shell's shortcuts get what it leaves
  ShellFirst,  // the shell's shortcuts (and F10) first, the page what they leave
};

// A page that does not answer would never hand a key back: the shell then takes its own keys at
// once.
[[nodiscard]] constexpr KeyOrder keyOrder(PageProcess page) noexcept {
  return page == PageProcess::Running ? KeyOrder::PageFirst : KeyOrder::ShellFirst;
}

enum class ReloadAction {
  PageOwn,         // the page reloads what it shows
  StartPage,       // StartPage::reload: the current port's start page, or port selection again
  EndPageProcess,  // end the web process; its end loads the start page again
};

// Ctrl+R and the menu's Reload. With the focus in the page, the page reloads what it shows; from
// elsewhere, or on the failure page, the start page (StartPage::reload). A page that does not
// answer cannot reload: its web process is ended, which loads the start page again.
[[nodiscard]] constexpr ReloadAction reloadAction(PageProcess page, bool focusInPage, bool failurePageShown) noexcept {
  if (page == PageProcess::Unresponsive) return ReloadAction::EndPageProcess;
  if (page == PageProcess::Gone || !focusInPage || failurePageShown) return ReloadAction::StartPage;
  return ReloadAction::PageOwn;
}

// Where the keyboard focus is, as far as moving between the window's panes goes.
enum class FocusPane {
  Page,       // the web view
  Strip,      // a button of the strip
  Elsewhere,  // another control of the shell's own (the find bar), or none
};

// The keys that move between the panes, and their modifiers.
enum class PaneKey { F6, Escape, Other };
struct PaneModifiers {
  bool ctrl = false;
  bool shift = false;
  bool alt = false;
  bool super = false;
};

enum class PaneMove { None, ToStrip, ToPage };

// F6 cycles the panes, as on a desktop: from the page to the strip and back; Ctrl+F6 and
// Shift+F6 do the same, since there are only two. Escape leaves the strip for the page. Other
// panes (the find bar) go back to the page with F6 and keep their own Escape. The page gets
// these keys first: this decides only what it leaves.
[[nodiscard]] constexpr PaneMove paneMove(PaneKey key, PaneModifiers modifiers, FocusPane focus) noexcept {
  if (modifiers.alt || modifiers.super) return PaneMove::None;
  if (key == PaneKey::F6) return focus == FocusPane::Page ? PaneMove::ToStrip : PaneMove::ToPage;
  if (key == PaneKey::Escape && !modifiers.ctrl && !modifiers.shift && focus == FocusPane::Strip) {
    return PaneMove::ToPage;
  }
  return PaneMove::None;
}

}  // namespace lumvex
