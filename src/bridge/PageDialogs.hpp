#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace lumvex {

// ---- The page's script dialogs: alert(), confirm(), prompt() and leaving a page -------------

enum class ScriptDialogKind { Alert, Confirm, Prompt, BeforeUnload };

// What a button gives back to the page.
enum class ScriptAnswer {
  Accept,  // OK: confirm() is true, prompt() gives the entry's text, the page is left
  Cancel,  // confirm() is false, prompt() gives null, the page stays
};

struct ScriptDialogButton {
  const char* label;  // with its mnemonic
  ScriptAnswer answer;
  bool operator==(const ScriptDialogButton& other) const {
    return answer == other.answer && std::string_view(label) == other.label;
  }
};

enum class ScriptDialogStyle { Information, Question };

// How a script dialog is shown. Whatever closes it other than one of its buttons (Escape, the
// window manager's close) answers Cancel; for an alert that just closes it.
struct ScriptDialogForm {
  const char* title;          // the window's title: the application's name, never the page's address
  ScriptDialogStyle style;
  std::string text;           // shown as plain text, never as markup
  std::string secondaryText;  // below it; empty for none
  std::vector<ScriptDialogButton> buttons;  // in the desktop's order: Cancel first, the answer last
  ScriptAnswer defaultAnswer;               // what Return gives (in the prompt's entry too)
  bool hasEntry;
  std::string entryText;  // the prompt's default text
};

namespace scriptdialog {
inline constexpr const char* kTitle = "Lumvex";
inline constexpr const char* kOk = "_OK";
inline constexpr const char* kCancel = "_Zrušiť";
inline constexpr const char* kLeaveQuestion = "Opustiť túto stránku?";
inline constexpr const char* kLeaveDetail = "Zmeny, ktoré ste urobili, sa nemusia uložiť.";
inline constexpr const char* kStay = "_Zostať na stránke";
inline constexpr const char* kLeave = "_Opustiť stránku";
// A page's message is cut to this many user-perceived characters, so that the dialog fits on a
// screen; the cut is marked with an ellipsis.
inline constexpr std::size_t kMessageLimit = 2000;
}  // namespace scriptdialog

// The dialog for one request of the page. `message` is the page's text (alert, confirm, prompt);
// leaving a page asks in the shell's own words, since a page's own text there is what a page
// could use to keep a user from leaving (browsers ignore it too). `defaultText` is the prompt's.
ScriptDialogForm scriptDialogForm(ScriptDialogKind kind, std::string_view message, std::string_view defaultText);

// ---- The upload file chooser -----------------------------------------------------------------

namespace upload {
inline constexpr const char* kTitleOne = "Vybrať súbor";
inline constexpr const char* kTitleMany = "Vybrať súbory";
inline constexpr const char* kAccept = "_Otvoriť";
inline constexpr const char* kCancel = "_Zrušiť";
inline constexpr const char* kAllFiles = "Všetky súbory";
// Types named in the page's filter before the rest is only counted.
inline constexpr std::size_t kNamedTypes = 4;
}  // namespace upload

inline const char* uploadChooserTitle(bool multiple) { return multiple ? upload::kTitleMany : upload::kTitleOne; }

// The name of the filter made of the file input's `accept` types, as WebKit gives them
// ("image/png", "image/*"): "Podporované súbory (image/png, image/jpeg)", the first
// upload::kNamedTypes types named and the others counted ("…, +2").
std::string uploadFilterName(const std::vector<std::string>& mimeTypes);

// ---- A link that no program could open --------------------------------------------------------

// The part of an address that may be logged and shown: its scheme and host ("https://example.com",
// "mailto:"), never its path, query or user-info, which may carry what the page was given. Port
// included when there is one. What GLib cannot parse gives only the scheme, or "(neplatná adresa)".
std::string addressForLog(std::string_view uri);

struct LinkFailureNotice {
  std::string text;
  std::string secondaryText;
};

// What the user is told when the desktop could not open an address: `noHandler` when no program
// is set for the address's scheme, otherwise the program set for it failed to start.
LinkFailureNotice linkFailureNotice(std::string_view uri, bool noHandler);

}  // namespace lumvex
