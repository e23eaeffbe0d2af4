#pragma once

#include <webkit2/webkit2.h>

#include <memory>
#include <vector>

#include "bridge/PageCallbacks.hpp"
#include "common/GPtr.hpp"

namespace lumvex {

// Registers the page's message handler `channel` in pagecallbacks::kBridgeWorld, where the page
// cannot post to it: WebKit reads a posted value whole into the shell's JavaScriptCore context,
// on the main thread, before the handler's signal runs, so a page posting to it directly could
// make one message cost gigabytes and seconds. The page posts to the forwarder that
// PageCallChannel gives it instead, which hands on only what the shell reads, bounded.
void installMessageBridge(WebKitUserContentManager* manager, const char* channel);

// Gives the page its message forwarder and the bridge world its relay (pagecallbacks::
// kPageWorldScript, kBridgeWorldScript), and runs the page's own callbacks (pagecallbacks::
// kNativeReady, kNotifyFallback) without a user gesture. The bridge world's receiver asks through a
// script message handler with replies, and each reply hands it the calls as data, which it passes
// to the page's world: a reply settles its promise outside of any user action. Calls made while no request waits are kept, in order (at most kMaxQueued), for the next
// one; a newer request (a new document's) replaces a waiting one, which gets an empty batch.
//
// Workaround: callbacks that the page brings about go through this channel, not as scripts.
// Reason: a page that made the shell run its callbacks as scripts could open windows, file
// choosers or other hosts at will, since those scripts count as the user's action.
// Upstream: webkit_web_view_evaluate_javascript and webkit_web_view_call_async_javascript_function
// (WebKitGTK 2.40 to 2.52) run every script with a forced user gesture and have no way to ask
// otherwise; the gesture holds at least while the script runs, which is when the page acts.
// When it can go: once WebKitGTK can run a script without a user gesture: with kNativeReady and
// the fallback run that way, test_the_fallback_gets_no_user_gesture_from_the_shell in
// tests/e2e/test_desktop.py must still pass.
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
