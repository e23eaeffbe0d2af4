/*
 * Turns three WebKit signals of one web view into a page state and a recovery. When the web
 * process ends, `terminated` marks the page gone, lets `restarts_` choose the next step and queues
 * that step onto the main loop. `gone_` then holds until `loadChanged` sees a page commit.
 */
#include "shell/PageProcessWatch.hpp"

#include <chrono>
#include <utility>

#include "common/MainThread.hpp"

namespace lumvex {
namespace {

PageProcessEnd endOf(WebKitWebProcessTerminationReason reason) {
  switch (reason) {
    case WEBKIT_WEB_PROCESS_EXCEEDED_MEMORY_LIMIT:
      return PageProcessEnd::ExceededMemoryLimit;
    case WEBKIT_WEB_PROCESS_TERMINATED_BY_API:
      return PageProcessEnd::EndedByShell;  // only the shell calls the API that ends it
    case WEBKIT_WEB_PROCESS_CRASHED:
      break;
  }
  // Crashes land here, and so does a reason outside the cases above.
  return PageProcessEnd::Crashed;
}

const char* describe(PageRecovery recovery) {
  switch (recovery) {
    case PageRecovery::Reload:
      return "loading the start page again";
    case PageRecovery::FailurePage:
      return "showing the failure page";
    case PageRecovery::Nothing:
      break;
  }
  return "the failure page's own process keeps ending; nothing more is loaded";
}

}  // namespace

PageProcessWatch::PageProcessWatch(WebKitWebView* web, Hooks hooks) : web_(web), hooks_(std::move(hooks)) {
  g_signal_connect(web_, "web-process-terminated", G_CALLBACK(terminated), this);
  g_signal_connect(web_, "notify::is-web-process-responsive", G_CALLBACK(responsivenessChanged), this);
  g_signal_connect(web_, "load-changed", G_CALLBACK(loadChanged), this);
}

PageProcessWatch::~PageProcessWatch() {
  *alive_ = false;
  // Matches on `this` as user data, so one call drops all three handlers before the pointer they
  // hold dangles.
  g_signal_handlers_disconnect_by_data(web_, this);
}

PageProcess PageProcessWatch::state() const {
  // Tested first: an ended process is Gone whatever the responsiveness property says.
  if (gone_) return PageProcess::Gone;
  return webkit_web_view_get_is_web_process_responsive(web_) ? PageProcess::Running : PageProcess::Unresponsive;
}

void PageProcessWatch::endUnresponsivePage() {
  g_message("page: ending the web process of a page that does not answer");
  // The end comes back through `terminated` as EndedByShell, which reloads without drawing on the
  // restart budget.
  webkit_web_view_terminate_web_process(web_);
}

void PageProcessWatch::terminated(WebKitWebView*, WebKitWebProcessTerminationReason reason, gpointer self) {
  auto* watch = static_cast<PageProcessWatch*>(self);
  watch->gone_ = true;
  const PageProcessEnd end = endOf(reason);
  // A crash with budget left reloads the start page; with none left it gives FailurePage, or
  // Nothing if that page is already showing.
  const PageRecovery recovery =
      watch->restarts_.ended(end, watch->hooks_.failurePageShown(), std::chrono::steady_clock::now());
  g_message("page: web process %s; %s", describe(end), describe(recovery));
  // Loaded from the main loop, outside WebKit's own handling of the process's end.
  runOnMain([watch, recovery, alive = std::weak_ptr<bool>(watch->alive_)] {
    // `alive_` is the only owner, so the lock fails once the watch is destroyed.
    if (alive.lock()) watch->hooks_.recover(recovery);
  });
}

void PageProcessWatch::responsivenessChanged(GObject*, GParamSpec*, gpointer self) {
  auto* watch = static_cast<PageProcessWatch*>(self);
  g_message("page: web process %s", webkit_web_view_get_is_web_process_responsive(watch->web_)
                                          ? "answers again"
                                          : "does not answer; the shell takes its own keys first");
}

void PageProcessWatch::loadChanged(WebKitWebView*, WebKitLoadEvent event, gpointer self) {
  // A load that has merely started leaves the state at Gone.
  if (event == WEBKIT_LOAD_COMMITTED) static_cast<PageProcessWatch*>(self)->gone_ = false;
}

}  // namespace lumvex
