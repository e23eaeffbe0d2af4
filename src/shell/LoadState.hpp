#pragma once

#include <webkit2/webkit2.h>

#include <functional>

namespace lumvex {

// What the web view's current load has come to: whether it failed, and whether the window shows
// the failure page. A failed load is handled here: it is not reported, and the window keeps what
// it showed (no error page).
class LoadState {
 public:
  // `pageLoaded` runs each time a page really loaded (WebKit also reports a failed load as
  // finished). `web` outlives this object.
  LoadState(WebKitWebView* web, std::function<void()> pageLoaded);
  ~LoadState();
  LoadState(const LoadState&) = delete;
  LoadState& operator=(const LoadState&) = delete;

  // The failure page (loaded as text) is about to be shown; any other page's load ends that.
  void failurePageLoading() noexcept { failurePageShown_ = true; }
  [[nodiscard]] bool failurePageShown() const noexcept { return failurePageShown_; }

 private:
  static void loadChanged(WebKitWebView* web, WebKitLoadEvent event, gpointer self);
  static gboolean loadFailed(WebKitWebView* web, WebKitLoadEvent event, gchar* uri, GError* error, gpointer self);

  WebKitWebView* web_;
  std::function<void()> pageLoaded_;
  bool loadFailed_ = false;        // the current load failed: it neither reveals nor shows an error page
  bool failurePageShown_ = false;  // the window shows the failure page
};

}  // namespace lumvex
