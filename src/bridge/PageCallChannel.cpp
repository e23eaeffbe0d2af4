#include "bridge/PageCallChannel.hpp"

#include <string>
#include <utility>

namespace lumvex {

namespace {

// `source` at the start of every document of every frame, in `world` (null: the page's own).
void addScript(WebKitUserContentManager* manager, std::string_view source, const char* world) {
  const std::string text(source);
  WebKitUserScript* script =
      world ? webkit_user_script_new_for_world(text.c_str(), WEBKIT_USER_CONTENT_INJECT_ALL_FRAMES,
                                               WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, world, nullptr, nullptr)
            : webkit_user_script_new(text.c_str(), WEBKIT_USER_CONTENT_INJECT_ALL_FRAMES,
                                     WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
  webkit_user_content_manager_add_script(manager, script);
  webkit_user_script_unref(script);
}

}  // namespace

void installMessageBridge(WebKitUserContentManager* manager, const char* channel) {
  webkit_user_content_manager_register_script_message_handler_in_world(manager, channel, pagecallbacks::kBridgeWorld);
}

PageCallChannel::PageCallChannel(WebKitUserContentManager* manager) : manager_(retainGObject(manager)) {
  webkit_user_content_manager_register_script_message_handler_with_reply(manager, pagecallbacks::kCallChannel,
                                                                         pagecallbacks::kBridgeWorld);
  g_signal_connect(manager, (std::string("script-message-with-reply-received::") + pagecallbacks::kCallChannel).c_str(),
                   G_CALLBACK(requested), this);
  // The page's world first: its forwarder is there before the page's own scripts run.
  addScript(manager, pagecallbacks::kPageWorldScript, nullptr);
  addScript(manager, pagecallbacks::kBridgeWorldScript, pagecallbacks::kBridgeWorld);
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
