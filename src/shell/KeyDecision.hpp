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

}  // namespace lumvex
