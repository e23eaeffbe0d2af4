/*
 * Works out the wording and layout of what the user is told on a page's behalf, as plain data,
 * without opening a window. Script dialogs become a form whose page-supplied message is shortened
 * first, while the question about leaving a page uses fixed text. Addresses are reduced through
 * GLib's parser before they reach a log or a notice. The functions share no state and can be
 * called in any order.
 */
#include "bridge/PageDialogs.hpp"

#include <glib.h>

#include <memory>

#include "common/GPtr.hpp"
#include "common/Unicode.hpp"

namespace lumvex {
namespace {

std::string shownMessage(std::string_view message) {
  std::string shown = truncateGraphemes(message, scriptdialog::kMessageLimit);
  // Fewer bytes than the message had means that it was cut. The ellipsis comes on top of
  // kMessageLimit.
  if (shown.size() < message.size()) shown += "…";
  return shown;
}

}  // namespace

ScriptDialogForm scriptDialogForm(ScriptDialogKind kind, std::string_view message, std::string_view defaultText) {
  using namespace scriptdialog;
  const ScriptDialogButton ok{kOk, ScriptAnswer::Accept};
  const ScriptDialogButton cancel{kCancel, ScriptAnswer::Cancel};
  switch (kind) {
    case ScriptDialogKind::Alert:
      return {kTitle, ScriptDialogStyle::Information, shownMessage(message), {}, {ok}, ScriptAnswer::Accept,
              false, {}};
    case ScriptDialogKind::Confirm:
      return {kTitle, ScriptDialogStyle::Question, shownMessage(message), {}, {cancel, ok}, ScriptAnswer::Accept,
              false, {}};
    case ScriptDialogKind::Prompt:
      return {kTitle, ScriptDialogStyle::Question, shownMessage(message), {}, {cancel, ok}, ScriptAnswer::Accept,
              true, std::string(defaultText)};
    case ScriptDialogKind::BeforeUnload:
      // Staying loses nothing: a stray Return keeps the page.
      return {kTitle,
              ScriptDialogStyle::Question,
              kLeaveQuestion,
              kLeaveDetail,
              {{kStay, ScriptAnswer::Cancel}, {kLeave, ScriptAnswer::Accept}},
              ScriptAnswer::Cancel,
              false,
              {}};
  }
  // Reached only by a value outside the enumerators, which is shown like an alert.
  return {kTitle, ScriptDialogStyle::Information, shownMessage(message), {}, {ok}, ScriptAnswer::Accept, false, {}};
}

std::string uploadFilterName(const std::vector<std::string>& mimeTypes) {
  std::string name = "Podporované súbory";
  // Without types the name stands alone, with no empty brackets.
  if (mimeTypes.empty()) return name;
  name += " (";
  for (std::size_t i = 0; i < mimeTypes.size() && i < upload::kNamedTypes; ++i) {
    if (i) name += ", ";
    name += mimeTypes[i];
  }
  // Six types give four names and ", +2"; exactly four give no count.
  if (mimeTypes.size() > upload::kNamedTypes) name += ", +" + std::to_string(mimeTypes.size() - upload::kNamedTypes);
  name += ")";
  return name;
}

std::string addressForLog(std::string_view uri) {
  const std::string text(uri);
  GUriPtr parsed(g_uri_parse(text.c_str(), G_URI_FLAGS_NONE, nullptr));
  if (!parsed) {
    GCharPtr scheme(g_uri_parse_scheme(text.c_str()));
    return scheme ? std::string(scheme.get()) + ":" : "(neplatná adresa)";
  }
  std::string shown = std::string(g_uri_get_scheme(parsed.get())) + ":";
  if (const char* host = g_uri_get_host(parsed.get()); host && *host) {
    shown += "//";
    // An IPv6 address is written in brackets, as in the address itself.
    const bool ipv6 = std::string_view(host).find(':') != std::string_view::npos;
    shown += ipv6 ? "[" + std::string(host) + "]" : std::string(host);
    // GLib gives -1 when the address names no port.
    if (const int port = g_uri_get_port(parsed.get()); port > 0) shown += ":" + std::to_string(port);
  }
  return shown;
}

LinkFailureNotice linkFailureNotice(std::string_view uri, bool noHandler) {
  GCharPtr parsed(g_uri_parse_scheme(std::string(uri).c_str()));
  // Without a scheme there is nothing to name, so this answer comes first, whatever `noHandler`
  // says.
  if (!parsed) return {"Odkaz sa nepodarilo otvoriť", "Adresa odkazu nie je platná."};
  const std::string scheme(parsed.get());
  if (noHandler) {
    return {"Odkaz sa nepodarilo otvoriť",
            "Na otváranie adries „" + scheme + "“ nie je nastavený žiadny program. Vyberte ho v nastaveniach "
            "predvolených aplikácií."};
  }
  return {"Odkaz sa nepodarilo otvoriť", "Program nastavený na otváranie adries „" + scheme + "“ sa nespustil."};
}

}  // namespace lumvex
