#include "bridge/PageCallChannel.hpp"

#include <string>
#include <utility>

namespace lumvex {

PageCallChannel::PageCallChannel(WebKitUserContentManager* manager) : manager_(retainGObject(manager)) {
  webkit_user_content_manager_register_script_message_handler_with_reply(manager, pagecallbacks::kCallChannel,
                                                                         nullptr);
  g_signal_connect(manager, (std::string("script-message-with-reply-received::") + pagecallbacks::kCallChannel).c_str(),
                   G_CALLBACK(requested), this);
  const std::string source(pagecallbacks::kCallReceiverScript);
  WebKitUserScript* script =
      webkit_user_script_new(source.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                             WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
  webkit_user_content_manager_add_script(manager, script);
  webkit_user_script_unref(script);
}

PageCallChannel::~PageCallChannel() {
  g_signal_handlers_disconnect_by_data(manager_.get(), this);
  // A request left waiting is answered with nothing, so that no page waits on a shell that is gone.
  if (waiting_) answer(std::move(waiting_), context_.get(), {});
}

gboolean PageCallChannel::requested(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply,
                                    gpointer self) {
  auto* channel = static_cast<PageCallChannel*>(self);
  // A newer request (a new document's receiver) takes over; the older one gets an empty batch.
  if (channel->waiting_) channel->answer(std::move(channel->waiting_), channel->context_.get(), {});
  channel->waiting_ = ReplyPtr(webkit_script_message_reply_ref(reply));
  channel->context_ = retainGObject(jsc_value_get_context(value));
  channel->deliver();
  return TRUE;
}

void PageCallChannel::answer(ReplyPtr reply, JSCContext* context, const std::vector<pagecallbacks::PageCall>& calls) {
  const std::string batch = pagecallbacks::callBatch(calls);
  GObjectPtr<JSCValue> value(jsc_value_new_from_json(context, batch.c_str()));
  webkit_script_message_reply_return_value(reply.get(), value.get());
}

void PageCallChannel::call(pagecallbacks::PageCall call) {
  if (queued_.size() >= kMaxQueued) {
    g_debug("page callback %s dropped: %zu wait for the page to ask", call.function.c_str(), queued_.size());
    return;
  }
  queued_.push_back(std::move(call));
  deliver();
}

void PageCallChannel::deliver() {
  if (!waiting_ || queued_.empty()) return;
  std::vector<pagecallbacks::PageCall> calls = std::exchange(queued_, {});
  answer(std::move(waiting_), context_.get(), calls);
  context_.reset();
}

}  // namespace lumvex
