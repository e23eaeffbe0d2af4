#include "bridge/WebViewPolicy.hpp"

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "bridge/NavigationPolicy.hpp"
#include "bridge/PageDialogs.hpp"
#include "bridge/ScriptDialogs.hpp"
#include "common/GPtr.hpp"
#include "supervision/ListenerOwner.hpp"

namespace lumvex {
namespace {

// What the policy keeps for one web view.
struct PolicyState {
  std::function<void()> loadRefused;
  // Every address handed to the desktop counts, whichever way the page asked.
  RateLimit desktopOpens{navigation::kDesktopOpenBurst, navigation::kDesktopOpenInterval};
  bool saveDialogOpen = false;
};
using SharedState = std::shared_ptr<PolicyState>;

void releaseState(gpointer data, GClosure*) { std::unique_ptr<SharedState>(static_cast<SharedState*>(data)); }

// Connects `handler` with a reference of its own to the state.
void connectWithState(gpointer instance, const char* signal, GCallback handler, const SharedState& state) {
  g_signal_connect_data(instance, signal, handler, std::make_unique<SharedState>(state).release(), releaseState,
                        GConnectFlags{});
}

PolicyState& stateOf(gpointer data) { return **static_cast<SharedState*>(data); }

const char* requestedAddress(WebKitNavigationAction* action) {
  WebKitURIRequest* request = action ? webkit_navigation_action_get_request(action) : nullptr;
  return request ? webkit_uri_request_get_uri(request) : nullptr;
}

// Only what the user started goes to the desktop: WebKit's user gesture is the only test of
// that which a page cannot make up. A script's click on a link is a link click to WebKit too,
// and a frame's own loads carry no gesture. However started, the rate is bounded.
bool mayHandToDesktop(WebKitNavigationAction* action, PolicyState& state, const char* uri) {
  if (!action || !webkit_navigation_action_is_user_gesture(action)) {
    // Without the address's query, which may carry what the page was asked.
    const std::string_view address = std::string_view(uri).substr(0, std::string_view(uri).find('?'));
    g_debug("not opened on the desktop, no user action: %.*s", static_cast<int>(address.size()), address.data());
    return false;
  }
  if (!state.desktopOpens.take(RateLimit::Clock::now())) {
    g_debug("not opened on the desktop, too many in a row");
    return false;
  }
  return true;
}

void handToDesktopIfAllowed(WebKitWebView* web, WebKitNavigationAction* action, PolicyState& state) {
  const char* uri = requestedAddress(action);
  if (uri && *uri && mayOpenNewWindowAddress(uri) && mayHandToDesktop(action, state, uri)) {
    openInDefaultHandler(uri, GTK_WIDGET(web));
  }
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

gboolean decidePolicy(WebKitWebView* web, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                      gpointer data) {
  PolicyState& state = stateOf(data);
  const auto& loadRefused = state.loadRefused;
  switch (type) {
    case WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION: {
      // Every navigation of any frame comes here, redirects included: each is checked anew.
      auto* action = webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
      const char* uri = requestedAddress(action);
      if (uri && decideNavigation(uri) == NavigationVerdict::OpenInBrowserAndCancel) {
        // Another host never loads here; it goes to the browser when the user asked for it, and
        // is dropped otherwise (a frame of another host, a script's change of address).
        if (mayHandToDesktop(action, state, uri)) openInDefaultHandler(uri, GTK_WIDGET(web));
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
      handToDesktopIfAllowed(web, action, state);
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

// window.open(): no web view is ever created.
GtkWidget* createWebView(WebKitWebView* web, WebKitNavigationAction* action, gpointer data) {
  handToDesktopIfAllowed(web, action, stateOf(data));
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
  const bool multiple = webkit_file_chooser_request_get_select_multiple(request);
  auto session = std::make_unique<FileChooserSession>();
  session->chooser = adoptGObject(gtk_file_chooser_native_new(uploadChooserTitle(multiple), parent,
                                                              GTK_FILE_CHOOSER_ACTION_OPEN, upload::kAccept,
                                                              upload::kCancel));
  session->request = retainGObject(request);
  GtkFileChooser* chooser = GTK_FILE_CHOOSER(session->chooser.get());
  gtk_file_chooser_set_select_multiple(chooser, multiple);
  gtk_file_chooser_set_local_only(chooser, TRUE);
  // The input's `accept` types, as WebKit makes them a filter, chosen at first, with all files
  // beside it; without such types no filter is offered. WebKit hands over only the MIME types of
  // `accept`: its file name extensions (".png") are in neither the list nor the filter, so a file
  // that the page accepts by its extension alone is found under all files.
  if (GtkFileFilter* accepted = webkit_file_chooser_request_get_mime_types_filter(request)) {
    std::vector<std::string> types;
    if (const gchar* const* mimeTypes = webkit_file_chooser_request_get_mime_types(request)) {
      for (const gchar* const* type = mimeTypes; *type; ++type) types.emplace_back(*type);
    }
    gtk_file_filter_set_name(accepted, uploadFilterName(types).c_str());
    gtk_file_chooser_add_filter(chooser, accepted);
    GtkFileFilter* all = gtk_file_filter_new();
    gtk_file_filter_set_name(all, upload::kAllFiles);
    gtk_file_filter_add_pattern(all, "*");
    gtk_file_chooser_add_filter(chooser, all);  // takes the floating reference
    gtk_file_chooser_set_filter(chooser, accepted);
  }
  // Free-standing: the page and the rest of the window keep working while it is open.
  gtk_native_dialog_set_modal(GTK_NATIVE_DIALOG(session->chooser.get()), FALSE);
  GtkNativeDialog* dialog = GTK_NATIVE_DIALOG(session->chooser.get());
  g_signal_connect(dialog, "response", G_CALLBACK(fileChooserResponded), session.release());
  gtk_native_dialog_show(dialog);
  return TRUE;
}

// ---- Downloads: each one asks where to save it, one dialog at a time.

constexpr const char* kSaveTitle = "Uložiť súbor";
constexpr const char* kSaveAccept = "_Uložiť";
constexpr const char* kSaveCancel = "_Zrušiť";

struct SaveSession {
  GObjectPtr<GtkFileChooserNative> chooser;
  GObjectPtr<WebKitDownload> download;
  SharedState state;
};

void saveDialogResponded(GtkNativeDialog* dialog, gint response, gpointer data) {
  std::unique_ptr<SaveSession> session(static_cast<SaveSession*>(data));
  g_signal_handlers_disconnect_by_data(dialog, data);
  g_idle_add(releaseChooser, session->chooser.release());
  session->state->saveDialogOpen = false;
  GCharPtr path;
  if (response == GTK_RESPONSE_ACCEPT) {
    GObjectPtr<GFile> file(gtk_file_chooser_get_file(GTK_FILE_CHOOSER(dialog)));
    if (file) path.reset(g_file_get_path(file.get()));
  }
  if (!path) {
    webkit_download_cancel(session->download.get());
    return;
  }
  // The dialog has asked before replacing a file of that name.
  webkit_download_set_allow_overwrite(session->download.get(), TRUE);
  webkit_download_set_destination(session->download.get(), path.get());
}

// The download is held until the dialog answers (WebKit waits for a destination set later).
gboolean decideDestination(WebKitDownload* download, gchar* suggestedName, gpointer data) {
  const SharedState& state = *static_cast<SharedState*>(data);
  if (state->saveDialogOpen) {
    g_debug("download refused: a save dialog is open already");
    webkit_download_cancel(download);
    return TRUE;
  }
  WebKitWebView* web = webkit_download_get_web_view(download);
  GtkWidget* top = web ? gtk_widget_get_toplevel(GTK_WIDGET(web)) : nullptr;
  GtkWindow* parent = top && gtk_widget_is_toplevel(top) ? GTK_WINDOW(top) : nullptr;
  auto session = std::make_unique<SaveSession>();
  session->chooser = adoptGObject(
      gtk_file_chooser_native_new(kSaveTitle, parent, GTK_FILE_CHOOSER_ACTION_SAVE, kSaveAccept, kSaveCancel));
  session->download = retainGObject(download);
  session->state = state;
  GtkFileChooser* chooser = GTK_FILE_CHOOSER(session->chooser.get());
  gtk_file_chooser_set_do_overwrite_confirmation(chooser, TRUE);
  gtk_file_chooser_set_local_only(chooser, TRUE);
  const char* folder = g_get_user_special_dir(G_USER_DIRECTORY_DOWNLOAD);
  gtk_file_chooser_set_current_folder(chooser, folder && g_file_test(folder, G_FILE_TEST_IS_DIR) ? folder
                                                                                                 : g_get_home_dir());
  gtk_file_chooser_set_current_name(chooser, downloadSaveName(suggestedName ? suggestedName : "").c_str());
  GtkNativeDialog* dialog = GTK_NATIVE_DIALOG(session->chooser.get());
  gtk_native_dialog_set_modal(dialog, FALSE);
  state->saveDialogOpen = true;
  g_signal_connect(dialog, "response", G_CALLBACK(saveDialogResponded), session.release());
  gtk_native_dialog_show(dialog);
  return TRUE;
}

void downloadStarted(WebKitWebContext*, WebKitDownload* download, gpointer data) {
  connectWithState(download, "decide-destination", G_CALLBACK(decideDestination), *static_cast<SharedState*>(data));
}

}  // namespace

namespace {

// An address handed to the desktop, until the desktop has said whether it opened it.
struct LaunchSession {
  std::string uri;
  GWeakRef from;
  LaunchSession(const char* address, GtkWidget* widget) : uri(address) { g_weak_ref_init(&from, widget); }
  ~LaunchSession() { g_weak_ref_clear(&from); }
  LaunchSession(const LaunchSession&) = delete;
  LaunchSession& operator=(const LaunchSession&) = delete;
};

void launched(GObject*, GAsyncResult* result, gpointer data) {
  std::unique_ptr<LaunchSession> session(static_cast<LaunchSession*>(data));
  GError* failure = nullptr;
  if (g_app_info_launch_default_for_uri_finish(result, &failure)) return;
  GErrorPtr error(failure);
  // GIO says "not supported" when no program is set for the scheme; any other error is the
  // program's. Its message is left out: it may quote the whole address.
  const bool noHandler = g_error_matches(error.get(), G_IO_ERROR, G_IO_ERROR_NOT_SUPPORTED) ||
                         g_error_matches(error.get(), G_IO_ERROR, G_IO_ERROR_NOT_FOUND);
  g_debug("link not opened on the desktop: %s, %s (%s error %d)", addressForLog(session->uri).c_str(),
          noHandler ? "no program is set for such addresses" : "the program set for them did not start",
          g_quark_to_string(error->domain), error->code);
  GObjectPtr<GtkWidget> from(static_cast<GtkWidget*>(g_weak_ref_get(&session->from)));
  const LinkFailureNotice notice = linkFailureNotice(session->uri, noHandler);
  showNotice(from.get(), "link", notice.text, notice.secondaryText);
}

}  // namespace

void openInDefaultHandler(const char* uri, GtkWidget* from) {
  g_app_info_launch_default_for_uri_async(uri, nullptr, nullptr, launched,
                                          std::make_unique<LaunchSession>(uri, from).release());
}

void installWebViewPolicy(WebKitWebView* web, std::function<void()> loadRefused) {
  auto state = std::make_shared<PolicyState>();
  state->loadRefused = std::move(loadRefused);
  connectWithState(web, "decide-policy", G_CALLBACK(decidePolicy), state);
  connectWithState(web, "create", G_CALLBACK(createWebView), state);
  // Without a handler WebKit saves every download at once into the downloads folder.
  connectWithState(webkit_web_view_get_context(web), "download-started", G_CALLBACK(downloadStarted), state);
  g_signal_connect(web, "run-file-chooser", G_CALLBACK(runFileChooser), nullptr);
  installScriptDialogs(web);
}

}  // namespace lumvex
