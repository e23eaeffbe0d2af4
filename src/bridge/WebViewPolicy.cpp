#include "bridge/WebViewPolicy.hpp"

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "bridge/NavigationPolicy.hpp"
#include "common/GPtr.hpp"
#include "supervision/ListenerOwner.hpp"

namespace lumvex {
namespace {

const char* requestedAddress(WebKitNavigationAction* action) {
  WebKitURIRequest* request = action ? webkit_navigation_action_get_request(action) : nullptr;
  return request ? webkit_uri_request_get_uri(request) : nullptr;
}

void handToDesktopIfAllowed(const char* uri) {
  if (uri && *uri && mayOpenNewWindowAddress(uri)) openInDefaultHandler(uri);
}

// Whether the window may load `uri` as far as who serves it goes; a refusal is said in the debug
// output (without the address's query, which may carry what the page was asked).
bool servedByThisUser(const char* uri, LoadStage stage) {
  if (!uri) return true;
  if (decideLoopbackLoad(uri, stage, [](std::int64_t port) { return loopbackListenerOwner(port); }) ==
      LoopbackLoad::Allow) {
    return true;
  }
  const std::string_view address = std::string_view(uri).substr(0, std::string_view(uri).find('?'));
  const char* when = stage == LoadStage::BeforeRequest ? "before its request" : "at its response";
  g_debug("load refused %s: %.*s is not served by this user", when, static_cast<int>(address.size()),
          address.data());
  return false;
}

gboolean decidePolicy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type, gpointer data) {
  const auto& loadRefused = *static_cast<const std::function<void()>*>(data);
  switch (type) {
    case WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION: {
      // Every navigation of any frame comes here, redirects included: each is checked anew.
      auto* action = webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
      const char* uri = requestedAddress(action);
      if (uri && decideNavigation(uri) == NavigationVerdict::OpenInBrowserAndCancel) {
        openInDefaultHandler(uri);
        webkit_policy_decision_ignore(decision);
      } else if (!servedByThisUser(uri, LoadStage::BeforeRequest)) {
        webkit_policy_decision_ignore(decision);
        loadRefused();
      } else {
        webkit_policy_decision_use(decision);
      }
      return TRUE;
    }
    case WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION: {
      // A link with target=_blank: never a second window.
      auto* action = webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
      handToDesktopIfAllowed(requestedAddress(action));
      webkit_policy_decision_ignore(decision);
      return TRUE;
    }
    case WEBKIT_POLICY_DECISION_TYPE_RESPONSE: {
      // Between the check of the navigation and WebKit's connection another user may have taken
      // the port: the response is held until this second check, so nothing of it is shown.
      WebKitURIResponse* response =
          webkit_response_policy_decision_get_response(WEBKIT_RESPONSE_POLICY_DECISION(decision));
      if (!servedByThisUser(response ? webkit_uri_response_get_uri(response) : nullptr, LoadStage::OnResponse)) {
        webkit_policy_decision_ignore(decision);
        loadRefused();
        return TRUE;
      }
      return FALSE;  // WebKit's own handling
    }
    default:
      return FALSE;
  }
}

void releaseLoadRefused(gpointer data, GClosure*) {
  std::unique_ptr<std::function<void()>>(static_cast<std::function<void()>*>(data));
}

// window.open(): no web view is ever created.
GtkWidget* createWebView(WebKitWebView*, WebKitNavigationAction* action, gpointer) {
  handToDesktopIfAllowed(requestedAddress(action));
  return nullptr;
}

// One open file chooser and the page request it answers. The request is answered exactly once:
// with the chosen files, or cancelled.
struct FileChooserSession {
  GObjectPtr<GtkFileChooserNative> chooser;
  GObjectPtr<WebKitFileChooserRequest> request;
};

gboolean releaseChooser(gpointer chooser) {
  g_object_unref(chooser);
  return G_SOURCE_REMOVE;
}

void fileChooserResponded(GtkNativeDialog* dialog, gint response, gpointer data) {
  std::unique_ptr<FileChooserSession> session(static_cast<FileChooserSession*>(data));
  g_signal_handlers_disconnect_by_data(dialog, data);
  // The dialog is still delivering the event that ended it: let it go once that is over.
  g_idle_add(releaseChooser, session->chooser.release());
  if (response != GTK_RESPONSE_ACCEPT) {
    webkit_file_chooser_request_cancel(session->request.get());
    return;
  }
  std::vector<std::string> paths;
  GSList* files = gtk_file_chooser_get_files(GTK_FILE_CHOOSER(dialog));
  for (GSList* node = files; node; node = node->next) {
    GCharPtr path(g_file_get_path(G_FILE(node->data)));
    if (path) paths.emplace_back(path.get());
  }
  g_slist_free_full(files, g_object_unref);
  if (paths.empty()) {
    webkit_file_chooser_request_cancel(session->request.get());
    return;
  }
  std::vector<const gchar*> pathList;
  pathList.reserve(paths.size() + 1);
  for (const auto& path : paths) pathList.push_back(path.c_str());
  pathList.push_back(nullptr);
  webkit_file_chooser_request_select_files(session->request.get(), pathList.data());
}

gboolean runFileChooser(WebKitWebView* web, WebKitFileChooserRequest* request, gpointer) {
  GtkWidget* top = gtk_widget_get_toplevel(GTK_WIDGET(web));
  GtkWindow* parent = gtk_widget_is_toplevel(top) ? GTK_WINDOW(top) : nullptr;
  auto session = std::make_unique<FileChooserSession>();
  session->chooser =
      adoptGObject(gtk_file_chooser_native_new(nullptr, parent, GTK_FILE_CHOOSER_ACTION_OPEN, nullptr, nullptr));
  session->request = retainGObject(request);
  GtkFileChooser* chooser = GTK_FILE_CHOOSER(session->chooser.get());
  gtk_file_chooser_set_select_multiple(chooser, webkit_file_chooser_request_get_select_multiple(request));
  gtk_file_chooser_set_local_only(chooser, TRUE);
  // Free-standing: the page and the rest of the window keep working while it is open.
  gtk_native_dialog_set_modal(GTK_NATIVE_DIALOG(session->chooser.get()), FALSE);
  GtkNativeDialog* dialog = GTK_NATIVE_DIALOG(session->chooser.get());
  g_signal_connect(dialog, "response", G_CALLBACK(fileChooserResponded), session.release());
  gtk_native_dialog_show(dialog);
  return TRUE;
}

}  // namespace

void openInDefaultHandler(const char* uri) {
  g_app_info_launch_default_for_uri_async(uri, nullptr, nullptr, nullptr, nullptr);
}

void installWebViewPolicy(WebKitWebView* web, std::function<void()> loadRefused) {
  auto owned = std::make_unique<std::function<void()>>(std::move(loadRefused));
  g_signal_connect_data(web, "decide-policy", G_CALLBACK(decidePolicy), owned.release(), releaseLoadRefused,
                        GConnectFlags{});
  g_signal_connect(web, "create", G_CALLBACK(createWebView), nullptr);
  g_signal_connect(web, "run-file-chooser", G_CALLBACK(runFileChooser), nullptr);
}

}  // namespace lumvex
