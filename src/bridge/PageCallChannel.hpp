#pragma once

#include <webkit2/webkit2.h>

#include <memory>
#include <vector>

#include "bridge/PageCallbacks.hpp"
#include "common/GPtr.hpp"

namespace lumvex {

// Runs the page's own callbacks (pagecallbacks::kNativeReady, kNotifyFallback) without a user
// gesture. webkit_web_view_evaluate_javascript and webkit_web_view_call_async_javascript_function
// both run their script as if the user had acted (WebKit forces a gesture for them, with no way
// to ask otherwise), so a page that made the shell call it back could open windows or file
// choosers at will. Instead a receiver script in the page asks through a script message handler
// with replies, and each reply hands it the calls as data: a reply settles the page's promise
// outside of any user action. Calls made while no request waits are kept, in order (at most
// kMaxQueued), for the next one.
class PageCallChannel {
 public:
  static constexpr std::size_t kMaxQueued = 256;

  explicit PageCallChannel(WebKitUserContentManager* manager);
  ~PageCallChannel();
  PageCallChannel(const PageCallChannel&) = delete;
  PageCallChannel& operator=(const PageCallChannel&) = delete;

  void call(pagecallbacks::PageCall call);

 private:
  struct ReplyUnref {
    void operator()(WebKitScriptMessageReply* reply) const noexcept { webkit_script_message_reply_unref(reply); }
  };
  using ReplyPtr = std::unique_ptr<WebKitScriptMessageReply, ReplyUnref>;

  static gboolean requested(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply,
                            gpointer self);
  void answer(ReplyPtr reply, JSCContext* context, const std::vector<pagecallbacks::PageCall>& calls);
  void deliver();

  GObjectPtr<WebKitUserContentManager> manager_;
  ReplyPtr waiting_;                 // the receiver's request, when one waits
  GObjectPtr<JSCContext> context_;   // where its reply is made
  std::vector<pagecallbacks::PageCall> queued_;
};

}  // namespace lumvex
