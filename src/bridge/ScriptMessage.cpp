#include "bridge/ScriptMessage.hpp"

#include "common/Unicode.hpp"

#include <string_view>

namespace lumvex {
namespace {

const JsValue* member(const JsValue::Object& object, std::string_view key) {
  const auto found = object.find(std::string(key));
  return found == object.end() ? nullptr : &found->second;
}

const std::string* stringMember(const JsValue::Object& object, std::string_view key) {
  const JsValue* value = member(object, key);
  return value ? std::get_if<std::string>(&value->value) : nullptr;
}

NotifyMessage decideNotify(const JsValue::Object& body) {
  const std::string* title = stringMember(body, "title");
  const std::string* text = stringMember(body, "text");
  return NotifyMessage{
      truncateGraphemes(title ? *title : std::string(scriptmessage::kDefaultTitle), scriptmessage::kTitleLimit),
      text ? truncateGraphemes(*text, scriptmessage::kTextLimit) : std::string(),
  };
}

AppearanceMessage decideAppearance(const JsValue::Object& body) {
  const std::string* mode = stringMember(body, "mode");
  if (mode && *mode == "light") return {Appearance::Light};
  if (mode && *mode == "dark") return {Appearance::Dark};
  return {Appearance::FollowDesktop};
}

// A page boolean may also reach us as a number: 1 and 0 read as true and false, every other
// number is not a boolean. Anything that is not a boolean switches the key on.
HotKeyMessage decideHotKey(const JsValue::Object& body) {
  const JsValue* on = member(body, "on");
  if (!on) return {true};
  if (const bool* flag = std::get_if<bool>(&on->value)) return {*flag};
  if (const double* number = std::get_if<double>(&on->value)) return {*number != 0.0};
  return {true};
}

}  // namespace

BridgeAction decideMessage(const JsValue& body) {
  const auto* object = std::get_if<JsValue::Object>(&body.value);
  if (!object) return IgnoreMessage{};
  const std::string* type = stringMember(*object, "type");
  if (!type) return IgnoreMessage{};

  if (*type == "ready") return ReadyMessage{};
  if (*type == "notify") return decideNotify(*object);
  if (*type == "appearance") return decideAppearance(*object);
  if (*type == "hotkey") return decideHotKey(*object);
  return IgnoreMessage{};
}

}  // namespace lumvex
