// A page message, from JSON through the page-value form to its decision: a notification's title
// and text are valid UTF-8, at most 80 and 240 clusters, and each is the page's own text cut at a
// cluster boundary (the whole text when it is short enough, the default title when there is none).
// The first byte picks the form of the rest: JSON, or a "notify" message whose title and text are
// raw bytes (which JSON would not let through, such as invalid UTF-8).

#include <fuzzer/FuzzedDataProvider.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cstdint>
#include <string>
#include <variant>

#include "FuzzSupport.hpp"
#include "bridge/ScriptMessage.hpp"

namespace {

using lumvex::JsValue;
using lumvex::fuzz::printable;
using lumvex::fuzz::require;

// Deeper values are Null: the decision looks at the top level only.
constexpr int kDepth = 8;

JsValue toJsValue(const nlohmann::json& json, int depth) {
  if (depth > kDepth) return {};
  switch (json.type()) {
    case nlohmann::json::value_t::boolean:
      return JsValue(json.get<bool>());
    case nlohmann::json::value_t::number_integer:
    case nlohmann::json::value_t::number_unsigned:
    case nlohmann::json::value_t::number_float:
      return JsValue(json.get<double>());
    case nlohmann::json::value_t::string:
      return JsValue(json.get<std::string>());
    case nlohmann::json::value_t::array: {
      JsValue::Array array;
      for (const auto& item : json) array.push_back(toJsValue(item, depth + 1));
      return JsValue(std::move(array));
    }
    case nlohmann::json::value_t::object: {
      JsValue::Object object;
      for (const auto& [key, item] : json.items()) object.emplace(key, toJsValue(item, depth + 1));
      return JsValue(std::move(object));
    }
    default:
      return {};
  }
}

const std::string* stringMember(const JsValue& body, const char* key) {
  const auto* object = std::get_if<JsValue::Object>(&body.value);
  if (!object) return nullptr;
  const auto found = object->find(key);
  return found == object->end() ? nullptr : std::get_if<std::string>(&found->second.value);
}

// One text of a notification against what the page sent for it.
void checkText(const std::string& shown, const std::string* sent, const std::string& fallback, std::size_t limit,
               const char* name) {
  const std::string detail = std::string(name) + ": sent " + (sent ? printable(*sent) : "nothing") + ", shown " +
                             printable(shown);
  require(lumvex::fuzz::isUtf8(shown), "a notification text is valid UTF-8", detail);
  const std::size_t clusters = lumvex::fuzz::graphemeCount(shown);
  require(clusters <= limit, "a notification text is within its cluster limit", detail);
  const std::string& source = sent ? *sent : fallback;
  if (lumvex::fuzz::isUtf8(source)) {
    const std::size_t sentClusters = lumvex::fuzz::graphemeCount(source);
    require(clusters == std::min(limit, sentClusters), "a text is cut only at its limit", detail);
    const auto boundaries = lumvex::fuzz::graphemeBoundaries(source);
    require(shown == std::string_view(source).substr(0, boundaries[clusters]),
            "a text is the page's own text up to a cluster boundary", detail);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  FuzzedDataProvider input(data, size);
  JsValue body;
  if (input.ConsumeBool()) {
    const auto json = nlohmann::json::parse(input.ConsumeRemainingBytesAsString(), nullptr, false);
    if (json.is_discarded()) return -1;  // not a page value: not worth keeping
    body = toJsValue(json, 0);
  } else {
    JsValue::Object object{{"type", JsValue("notify")}};
    if (input.ConsumeBool()) object.emplace("title", JsValue(input.ConsumeRandomLengthString(2048)));
    if (input.ConsumeBool()) object.emplace("text", JsValue(input.ConsumeRemainingBytesAsString()));
    body = JsValue(std::move(object));
  }

  const lumvex::BridgeAction action = lumvex::decideMessage(body);
  const std::string* type = stringMember(body, "type");
  const bool isNotify = type && *type == "notify";
  require(std::holds_alternative<lumvex::NotifyMessage>(action) == isNotify,
          "exactly a message of type \"notify\" is a notification");
  if (const auto* notify = std::get_if<lumvex::NotifyMessage>(&action)) {
    checkText(notify->title, stringMember(body, "title"), lumvex::scriptmessage::kDefaultTitle,
              lumvex::scriptmessage::kTitleLimit, "title");
    checkText(notify->text, stringMember(body, "text"), "", lumvex::scriptmessage::kTextLimit, "text");
  }
  return 0;
}
