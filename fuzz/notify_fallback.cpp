// The in-page notification's call, run in JavaScriptCore as the page's receiver runs a batch:
// for any title and text that are valid UTF-8 there is a call, and its batch, read as WebKit reads
// a reply, calls the page's lxNotifyFallback exactly once, with exactly that title and text, and
// raises nothing; for anything else there is no call.

#include <fuzzer/FuzzedDataProvider.h>
#include <jsc/jsc.h>

#include <cstdint>
#include <string>
#include <string_view>

#include "FuzzSupport.hpp"
#include "bridge/PageCallbacks.hpp"
#include "common/GPtr.hpp"

namespace {

using lumvex::fuzz::fail;
using lumvex::fuzz::printable;
using lumvex::fuzz::require;

// A page that records each call of its fallback. A context serves many inputs, since a fresh
// one per input would cost far more than the script; it is replaced now and then, because a
// context keeps what it compiled and a long run would otherwise grow without end.
constexpr const char* kPage =
    "globalThis.window = globalThis;"
    "var calls = [];"
    "function lxNotifyFallback(title, text) { calls.push([typeof title, title, typeof text, text, arguments.length]); }";
constexpr unsigned kInputsPerContext = 20000;

lumvex::GObjectPtr<JSCContext>& page() {
  static lumvex::GObjectPtr<JSCContext> current;
  return current;
}

JSCContext* context() { return page().get(); }

// Called once per input, before the first evaluation.
void renewContextWhenDue() {
  static unsigned served = 0;
  if (page() && ++served < kInputsPerContext) return;
  page().reset();  // the old one, with its virtual machine, goes before the new one comes
  page().reset(jsc_context_new());
  served = 0;
  const lumvex::GObjectPtr<JSCValue> ignored(jsc_context_evaluate(context(), kPage, -1));
  if (jsc_context_get_exception(context())) fail("the recording page does not load");
}

lumvex::GObjectPtr<JSCValue> evaluate(std::string_view script) {
  return lumvex::GObjectPtr<JSCValue>(jsc_context_evaluate(context(), script.data(), static_cast<gssize>(script.size())));
}

// A JavaScript string's UTF-8 bytes, NUL characters included.
std::string bytesOf(JSCValue* value) {
  struct BytesUnref {
    void operator()(GBytes* b) const noexcept { g_bytes_unref(b); }
  };
  const std::unique_ptr<GBytes, BytesUnref> bytes(jsc_value_to_string_as_bytes(value));
  gsize size = 0;
  const auto* data = static_cast<const char*>(g_bytes_get_data(bytes.get(), &size));
  return std::string(data ? data : "", size);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  FuzzedDataProvider input(data, size);
  const std::string title = input.ConsumeRandomLengthString(1024);
  const std::string text = input.ConsumeRemainingBytesAsString();
  const std::string detail = "title " + printable(title) + ", text " + printable(text);

  const auto pageCall = lumvex::pagecallbacks::notifyFallbackCall(title, text);
  const bool valid = lumvex::fuzz::isUtf8(title) && lumvex::fuzz::isUtf8(text);
  require(pageCall.has_value() == valid, "a call exactly for valid UTF-8", detail);
  if (!pageCall) return 0;

  renewContextWhenDue();
  evaluate("calls = [];");
  const std::string script = lumvex::pagecallbacks::callBatch({*pageCall});
  const lumvex::GObjectPtr<JSCValue> batch(jsc_value_new_from_json(context(), script.c_str()));
  require(batch && jsc_value_is_array(batch.get()), "the batch reads as an array", detail);
  jsc_context_set_value(context(), "batch", batch.get());
  evaluate("for (const [name, args] of batch) globalThis[name].apply(null, args);");
  if (JSCException* exception = jsc_context_get_exception(context())) {
    const std::string message = jsc_exception_get_message(exception);
    jsc_context_clear_exception(context());
    fail("the script raises nothing", detail + ": " + message + "; batch " + printable(script));
  }
  const auto count = evaluate("calls.length");
  require(jsc_value_to_int32(count.get()) == 1, "the script calls the fallback once", detail);
  const auto call = evaluate("calls[0]");
  const auto member = [&](unsigned index) {
    return lumvex::GObjectPtr<JSCValue>(jsc_value_object_get_property_at_index(call.get(), index));
  };
  require(bytesOf(member(0).get()) == "string" && bytesOf(member(2).get()) == "string",
          "title and text arrive as strings", detail);
  require(jsc_value_to_int32(member(4).get()) == 2, "the fallback gets two arguments", detail);
  const std::string seenTitle = bytesOf(member(1).get());
  const std::string seenText = bytesOf(member(3).get());
  require(seenTitle == title && seenText == text, "the page gets exactly the title and text",
          detail + "; the page got " + printable(seenTitle) + " and " + printable(seenText));
  return 0;
}
