#include "bridge/PageDialogs.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace lumvex {
namespace {

using Buttons = std::vector<ScriptDialogButton>;

TEST(ScriptDialogForm, EachKindHasTheApplicationsTitleSlovakButtonsAndItsDefault) {
  const ScriptDialogButton ok{"_OK", ScriptAnswer::Accept};
  const ScriptDialogButton cancel{"_Zrušiť", ScriptAnswer::Cancel};
  struct Case {
    ScriptDialogKind kind;
    Buttons buttons;
    ScriptAnswer defaultAnswer;
    bool hasEntry;
  };
  const Case cases[] = {
      {ScriptDialogKind::Alert, {ok}, ScriptAnswer::Accept, false},
      {ScriptDialogKind::Confirm, {cancel, ok}, ScriptAnswer::Accept, false},
      {ScriptDialogKind::Prompt, {cancel, ok}, ScriptAnswer::Accept, true},
      // Staying is the default: a stray Return loses nothing.
      {ScriptDialogKind::BeforeUnload,
       {{"_Zostať na stránke", ScriptAnswer::Cancel}, {"_Opustiť stránku", ScriptAnswer::Accept}},
       ScriptAnswer::Cancel,
       false},
  };
  for (const Case& c : cases) {
    const auto form = scriptDialogForm(c.kind, "Správa <b>&amp;</b> %s", "predvolené");
    SCOPED_TRACE(static_cast<int>(c.kind));
    EXPECT_STREQ(form.title, "Lumvex");
    EXPECT_EQ(form.buttons, c.buttons);
    EXPECT_EQ(form.defaultAnswer, c.defaultAnswer);
    EXPECT_EQ(form.hasEntry, c.hasEntry);
    EXPECT_EQ(form.entryText, c.hasEntry ? "predvolené" : "");
  }
}

TEST(ScriptDialogForm, ThePagesTextIsShownAsGivenAndLeavingAPageIsAskedInTheShellsWords) {
  // Markup and format directives stay text.
  EXPECT_EQ(scriptDialogForm(ScriptDialogKind::Confirm, "a <b>&amp;</b> %s\nb", "").text, "a <b>&amp;</b> %s\nb");
  const auto leave = scriptDialogForm(ScriptDialogKind::BeforeUnload, "Your account is locked, stay!", "");
  EXPECT_EQ(leave.text, "Opustiť túto stránku?");
  EXPECT_EQ(leave.secondaryText, "Zmeny, ktoré ste urobili, sa nemusia uložiť.");
}

TEST(ScriptDialogForm, ALongMessageIsCutAtACharacterAndMarked) {
  const std::size_t limit = scriptdialog::kMessageLimit;
  // "é" as e with a combining accent: two code points, one character, never split.
  std::string exact;
  for (std::size_t i = 0; i < limit; ++i) exact += "e\u0301";
  EXPECT_EQ(scriptDialogForm(ScriptDialogKind::Alert, exact, "").text, exact);
  const auto cut = scriptDialogForm(ScriptDialogKind::Alert, exact + "e\u0301x", "").text;
  EXPECT_EQ(cut, exact + "…");
}

TEST(UploadChooser, TitleAndFilterName) {
  EXPECT_STREQ(uploadChooserTitle(false), "Vybrať súbor");
  EXPECT_STREQ(uploadChooserTitle(true), "Vybrať súbory");
  EXPECT_EQ(uploadFilterName({"image/png", "image/jpeg"}), "Podporované súbory (image/png, image/jpeg)");
  EXPECT_EQ(uploadFilterName({"a/1", "a/2", "a/3", "a/4", "a/5", "a/6"}),
            "Podporované súbory (a/1, a/2, a/3, a/4, +2)");
  EXPECT_EQ(uploadFilterName({}), "Podporované súbory");
}

TEST(LinkFailure, OnlyTheSchemeAndHostAreLoggedOrShown) {
  const std::pair<const char*, const char*> cases[] = {
      {"https://example.com/path?token=secret#frag", "https://example.com"},
      {"https://user:password@example.com:8443/x", "https://example.com:8443"},
      {"http://[::1]:80/a", "http://[::1]:80"},
      {"mailto:someone@example.com?subject=s", "mailto:"},
      {"https://[::1/x", "https:"},  // GLib refuses it: the scheme is all that is kept
      {"not an address", "(neplatná adresa)"},
  };
  for (const auto& [uri, shown] : cases) EXPECT_EQ(addressForLog(uri), shown) << uri;
}

TEST(LinkFailure, TheNoticeNamesTheSchemeAndWhatWentWrong) {
  const auto none = linkFailureNotice("https://example.com/?token=secret", true);
  EXPECT_EQ(none.text, "Odkaz sa nepodarilo otvoriť");
  EXPECT_NE(none.secondaryText.find("„https“ nie je nastavený žiadny program"), std::string::npos)
      << none.secondaryText;
  EXPECT_EQ(none.secondaryText.find("example.com"), std::string::npos);
  const auto broken = linkFailureNotice("mailto:someone@example.com", false);
  EXPECT_NE(broken.secondaryText.find("„mailto“ sa nespustil"), std::string::npos) << broken.secondaryText;
  EXPECT_EQ(linkFailureNotice("::", true).secondaryText, "Adresa odkazu nie je platná.");
}

}  // namespace
}  // namespace lumvex
