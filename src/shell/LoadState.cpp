#include "shell/LoadState.hpp"

#include <string_view>
#include <utility>

namespace lumvex {

namespace {

LoadFailure failureOf(const GError* error) {
  if (!error) return LoadFailure::Network;
  if (g_error_matches(error, WEBKIT_NETWORK_ERROR, WEBKIT_NETWORK_ERROR_CANCELLED) ||
      g_error_matches(error, G_IO_ERROR, G_IO_ERROR_CANCELLED)) {
    return LoadFailure::Cancelled;
  }
  if (g_error_matches(error, WEBKIT_POLICY_ERROR, WEBKIT_POLICY_ERROR_FRAME_LOAD_INTERRUPTED_BY_POLICY_CHANGE)) {
    return LoadFailure::RefusedByPolicy;
  }
  if (error->domain == WEBKIT_POLICY_ERROR || error->domain == WEBKIT_PLUGIN_ERROR ||
      error->domain == WEBKIT_DOWNLOAD_ERROR) {
    return LoadFailure::Other;
  }
  // WebKit's own network errors and those of the network stack below it (GIO, the resolver, TLS).
  return LoadFailure::Network;
}

}  // namespace

LoadState::LoadState(WebKitWebView* web, std::function<void()> pageLoaded, Failed failed)
    : web_(web), pageLoaded_(std::move(pageLoaded)), failed_(std::move(failed)) {
  g_signal_connect(web_, "load-changed", G_CALLBACK(loadChanged), this);
  g_signal_connect(web_, "load-failed", G_CALLBACK(loadFailed), this);
}

LoadState::~LoadState() { g_signal_handlers_disconnect_by_data(web_, this); }

void LoadState::loadChanged(WebKitWebView* web, WebKitLoadEvent event, gpointer self) {
  auto* state = static_cast<LoadState*>(self);
  if (event == WEBKIT_LOAD_STARTED) state->loadFailed_ = false;
  if (event == WEBKIT_LOAD_COMMITTED) {
    const char* uri = webkit_web_view_get_uri(web);
    if (!uri || std::string_view(uri) != "about:blank") state->failurePageShown_ = false;
  }
  // WebKit also reports a failed load as finished; only a page that really loaded counts.
  if (event == WEBKIT_LOAD_FINISHED && !state->loadFailed_) state->pageLoaded_();
}

gboolean LoadState::loadFailed(WebKitWebView*, WebKitLoadEvent, gchar* uri, GError* error, gpointer self) {
  auto* state = static_cast<LoadState*>(self);
  state->loadFailed_ = true;
  // The address without its query, which may carry what the page was asked.
  const std::string_view address = uri ? std::string_view(uri).substr(0, std::string_view(uri).find('?')) : "";
  g_debug("load failed: %.*s: %s", static_cast<int>(address.size()), address.data(),
          error ? error->message : "no reason given");
  // Handled: WebKit shows no error page; what the window shows instead is decided by `failed`.
  state->failed_(uri, failureOf(error));
  return TRUE;
}

}  // namespace lumvex
