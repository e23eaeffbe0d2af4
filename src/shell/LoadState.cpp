#include "shell/LoadState.hpp"

#include <string_view>
#include <utility>

namespace lumvex {

LoadState::LoadState(WebKitWebView* web, std::function<void()> pageLoaded)
    : web_(web), pageLoaded_(std::move(pageLoaded)) {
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
  static_cast<LoadState*>(self)->loadFailed_ = true;
  // The address without its query, which may carry what the page was asked.
  const std::string_view address = uri ? std::string_view(uri).substr(0, std::string_view(uri).find('?')) : "";
  g_debug("load failed: %.*s: %s", static_cast<int>(address.size()), address.data(),
          error ? error->message : "no reason given");
  // Handled: a failed load is not reported, and the window keeps what it showed (no error page).
  return TRUE;
}

}  // namespace lumvex
