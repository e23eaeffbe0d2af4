#include "bridge/ScriptDialogs.hpp"

#include <memory>
#include <string>
#include <utility>

#include "bridge/PageDialogs.hpp"
#include "common/GPtr.hpp"

namespace lumvex {
namespace {

using ScriptDialogPtr = std::unique_ptr<WebKitScriptDialog, GRelease<webkit_script_dialog_unref>>;

constexpr int responseFor(ScriptAnswer answer) {
  return answer == ScriptAnswer::Accept ? GTK_RESPONSE_OK : GTK_RESPONSE_CANCEL;
}

GtkWindow* windowOf(GtkWidget* widget) {
  GtkWidget* top = widget ? gtk_widget_get_toplevel(widget) : nullptr;
  return top && gtk_widget_is_toplevel(top) ? GTK_WINDOW(top) : nullptr;
}

// A message dialog of `form`, not yet shown.
GtkWidget* buildDialog(GtkWindow* parent, const ScriptDialogForm& form) {
  // "%s": the text is never read as a format, nor as markup.
  GtkWidget* dialog = gtk_message_dialog_new(
      parent, static_cast<GtkDialogFlags>(GTK_DIALOG_MODAL | GTK_DIALOG_DESTROY_WITH_PARENT),
      form.style == ScriptDialogStyle::Question ? GTK_MESSAGE_QUESTION : GTK_MESSAGE_INFO, GTK_BUTTONS_NONE, "%s",
      form.text.c_str());
  if (!form.secondaryText.empty()) {
    gtk_message_dialog_format_secondary_text(GTK_MESSAGE_DIALOG(dialog), "%s", form.secondaryText.c_str());
  }
  gtk_window_set_title(GTK_WINDOW(dialog), form.title);
  // GTK names a message dialog after its type in the desktop's language ("Information"); a
  // screen reader says the title the window shows instead, as for the shell's other windows.
  atk_object_set_name(gtk_widget_get_accessible(dialog), form.title);
  for (const ScriptDialogButton& button : form.buttons) {
    gtk_dialog_add_button(GTK_DIALOG(dialog), button.label, responseFor(button.answer));
  }
  gtk_dialog_set_default_response(GTK_DIALOG(dialog), responseFor(form.defaultAnswer));
  return dialog;
}

// One dialog of the page's and its request. The request is answered exactly once: by the
// dialog's response, or as cancelled when the dialog goes without one (its window destroyed).
struct ScriptDialogSession {
  ScriptDialogPtr request;
  GtkWidget* entry = nullptr;  // the prompt's, owned by the dialog
  ~ScriptDialogSession() { webkit_script_dialog_close(request.get()); }
};

void releaseSession(gpointer data, GClosure*) {
  std::unique_ptr<ScriptDialogSession>(static_cast<ScriptDialogSession*>(data));
}

void scriptDialogResponded(GtkDialog* dialog, gint response, gpointer data) {
  auto& session = *static_cast<ScriptDialogSession*>(data);
  WebKitScriptDialog* request = session.request.get();
  const bool accepted = response == GTK_RESPONSE_OK;
  switch (webkit_script_dialog_get_dialog_type(request)) {
    case WEBKIT_SCRIPT_DIALOG_CONFIRM:
    case WEBKIT_SCRIPT_DIALOG_BEFORE_UNLOAD_CONFIRM:
      webkit_script_dialog_confirm_set_confirmed(request, accepted);
      break;
    case WEBKIT_SCRIPT_DIALOG_PROMPT:
      // Without a text set, prompt() gives null.
      if (accepted && session.entry) {
        webkit_script_dialog_prompt_set_text(request, gtk_entry_get_text(GTK_ENTRY(session.entry)));
      }
      break;
    default:
      break;
  }
  // The session goes with the dialog's handlers, and closes the request.
  gtk_widget_destroy(GTK_WIDGET(dialog));
}

// The page that asked is gone with its web process: its question goes too (the page that
// comes in its place never asked it).
void pageEnded(WebKitWebView*, WebKitWebProcessTerminationReason, gpointer dialog) {
  gtk_widget_destroy(GTK_WIDGET(dialog));
}

ScriptDialogKind kindOf(WebKitScriptDialogType type) {
  switch (type) {
    case WEBKIT_SCRIPT_DIALOG_CONFIRM:
      return ScriptDialogKind::Confirm;
    case WEBKIT_SCRIPT_DIALOG_PROMPT:
      return ScriptDialogKind::Prompt;
    case WEBKIT_SCRIPT_DIALOG_BEFORE_UNLOAD_CONFIRM:
      return ScriptDialogKind::BeforeUnload;
    default:
      return ScriptDialogKind::Alert;
  }
}

gboolean runScriptDialog(WebKitWebView* web, WebKitScriptDialog* request, gpointer) {
  const char* message = webkit_script_dialog_get_message(request);
  const char* defaultText = webkit_script_dialog_get_dialog_type(request) == WEBKIT_SCRIPT_DIALOG_PROMPT
                                ? webkit_script_dialog_prompt_get_default_text(request)
                                : nullptr;
  const ScriptDialogForm form =
      scriptDialogForm(kindOf(webkit_script_dialog_get_dialog_type(request)), message ? message : "",
                       defaultText ? defaultText : "");
  GtkWidget* dialog = buildDialog(windowOf(GTK_WIDGET(web)), form);
  auto session = std::make_unique<ScriptDialogSession>();
  // A reference of our own keeps WebKit waiting for the answer after this handler returns.
  session->request.reset(webkit_script_dialog_ref(request));
  if (form.hasEntry) {
    session->entry = gtk_entry_new();
    gtk_entry_set_text(GTK_ENTRY(session->entry), form.entryText.c_str());
    gtk_entry_set_activates_default(GTK_ENTRY(session->entry), TRUE);
    gtk_box_pack_end(GTK_BOX(gtk_message_dialog_get_message_area(GTK_MESSAGE_DIALOG(dialog))), session->entry, FALSE,
                     FALSE, 0);
    gtk_widget_show(session->entry);
  }
  g_signal_connect_data(dialog, "response", G_CALLBACK(scriptDialogResponded), session.release(), releaseSession,
                        GConnectFlags{});
  // Disconnected when the dialog goes.
  g_signal_connect_object(web, "web-process-terminated", G_CALLBACK(pageEnded), dialog, GConnectFlags{});
  gtk_window_present(GTK_WINDOW(dialog));
  return TRUE;
}

void noticeResponded(GtkDialog* dialog, gint, gpointer) { gtk_widget_destroy(GTK_WIDGET(dialog)); }

// The mark on a window that a notice of one kind is open, taken off when the notice goes.
struct NoticeMark {
  GWeakRef window;
  std::string key;
  NoticeMark(GtkWindow* parent, std::string markKey) : key(std::move(markKey)) {
    g_weak_ref_init(&window, parent);
    g_object_set_data(G_OBJECT(parent), key.c_str(), this);
  }
  ~NoticeMark() {
    if (GObject* parent = static_cast<GObject*>(g_weak_ref_get(&window))) {
      g_object_set_data(parent, key.c_str(), nullptr);
      g_object_unref(parent);
    }
    g_weak_ref_clear(&window);
  }
  NoticeMark(const NoticeMark&) = delete;
  NoticeMark& operator=(const NoticeMark&) = delete;
};

void releaseMark(gpointer data, GClosure*) { std::unique_ptr<NoticeMark>(static_cast<NoticeMark*>(data)); }

}  // namespace

void installScriptDialogs(WebKitWebView* web) {
  g_signal_connect(web, "script-dialog", G_CALLBACK(runScriptDialog), nullptr);
}

void showNotice(GtkWidget* from, const char* kind, const std::string& text, const std::string& secondaryText) {
  GtkWindow* parent = windowOf(from);
  const std::string key = std::string("lumvex-notice-") + kind;
  if (parent && g_object_get_data(G_OBJECT(parent), key.c_str())) return;
  const ScriptDialogForm form{scriptdialog::kTitle, ScriptDialogStyle::Information, text, secondaryText,
                              {{scriptdialog::kOk, ScriptAnswer::Accept}}, ScriptAnswer::Accept, false, {}};
  GtkWidget* dialog = buildDialog(parent, form);
  // The mark goes with the dialog's handler.
  g_signal_connect_data(dialog, "response", G_CALLBACK(noticeResponded),
                        parent ? std::make_unique<NoticeMark>(parent, key).release() : nullptr, releaseMark,
                        GConnectFlags{});
  gtk_window_present(GTK_WINDOW(dialog));
}

}  // namespace lumvex
