#pragma once

#include <webkit2/webkit2.h>

#include <functional>

#include "shell/FailedLoad.hpp"

namespace lumvex {

// What the web view's current load has come to: whether it failed, and whether the window shows
// the failure page. A failed load is handled here: WebKit shows no error page of its own, and
// `failed` decides what the window shows instead.
class LoadState {
 public:
  using Failed = std::function<void(const char* uri, LoadFailure failure)>;
  // `pageLoaded` runs each time a page really loaded (WebKit also reports a failed load as
  // finished), `failed` each time a main-frame load failed. `web` outlives this object.
  LoadState(WebKitWebView* web, std::function<void()> pageLoaded, Failed failed);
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
  Failed failed_;
  bool loadFailed_ = false;        // the current load failed: it neither reveals nor shows an error page
  bool failurePageShown_ = false;  // the window shows the failure page
};

}  // namespace lumvex
