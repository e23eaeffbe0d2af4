#pragma once

#include <webkit2/webkit2.h>

#include <functional>
#include <memory>

#include "shell/KeyDecision.hpp"
#include "shell/PageRecovery.hpp"

namespace lumvex {

// Watches the page's web process: whether it answers, and its end. Once it has ended, `recover`
// runs from the main loop with what the window should do next (PageRestarts decides). Main
// thread; `web` outlives this object.
class PageProcessWatch {
 public:
  struct Hooks {
    std::function<bool()> failurePageShown;
    std::function<void(PageRecovery)> recover;
  };

  PageProcessWatch(WebKitWebView* web, Hooks hooks);
  ~PageProcessWatch();
  PageProcessWatch(const PageProcessWatch&) = delete;
  PageProcessWatch& operator=(const PageProcessWatch&) = delete;

  [[nodiscard]] PageProcess state() const;
  // Ends the web process of a page that does not answer; its end loads the start page again.
  void endUnresponsivePage();

 private:
  static void terminated(WebKitWebView* web, WebKitWebProcessTerminationReason reason, gpointer self);
  static void responsivenessChanged(GObject* web, GParamSpec*, gpointer self);
  static void loadChanged(WebKitWebView* web, WebKitLoadEvent event, gpointer self);

  WebKitWebView* web_;
  Hooks hooks_;
  PageRestarts restarts_;
  bool gone_ = false;  // ended, and no page committed since
  // Checked by the recovery queued onto the main loop, which may come after this object is gone.
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

}  // namespace lumvex
