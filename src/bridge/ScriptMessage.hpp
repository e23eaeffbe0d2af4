#pragma once

#include <cstddef>
#include <map>
#include <memory>
#include <string>
#include <variant>
#include <vector>

namespace lumvex {

// A value posted by the page, as the web view hands it over: null, boolean, number, string,
// array, or object with string keys. Anything else (functions, undefined, …) becomes Null.
struct JsValue {
  struct Null {
    bool operator==(const Null&) const = default;
  };
  using Array = std::vector<JsValue>;
  using Object = std::map<std::string, JsValue>;
  std::variant<Null, bool, double, std::string, Array, Object> value;

  JsValue() = default;
  JsValue(Null) {}
  JsValue(bool b) : value(b) {}
  JsValue(double d) : value(d) {}
  JsValue(int i) : value(static_cast<double>(i)) {}
  JsValue(std::string s) : value(std::move(s)) {}
  JsValue(const char* s) : value(std::string(s)) {}
  JsValue(Array a) : value(std::move(a)) {}
  JsValue(Object o) : value(std::move(o)) {}
  bool operator==(const JsValue&) const = default;
};

namespace scriptmessage {
inline constexpr std::size_t kTitleLimit = 80;   // user-perceived characters
inline constexpr std::size_t kTextLimit = 240;
inline constexpr const char* kDefaultTitle = "Lumvex";
}  // namespace scriptmessage

enum class Appearance { Light, Dark, FollowDesktop };

// What a page message asks for.
struct IgnoreMessage {
  bool operator==(const IgnoreMessage&) const = default;
};
struct ReadyMessage {
  bool operator==(const ReadyMessage&) const = default;
};
struct NotifyMessage {
  std::string title;
  std::string text;
  bool operator==(const NotifyMessage&) const = default;
};
struct AppearanceMessage {
  Appearance appearance;
  bool operator==(const AppearanceMessage&) const = default;
};
struct HotKeyMessage {
  bool on;
  bool operator==(const HotKeyMessage&) const = default;
};
using BridgeAction = std::variant<IgnoreMessage, ReadyMessage, NotifyMessage, AppearanceMessage, HotKeyMessage>;

// Decides what one message on the "lumvex" channel means. Never fails: anything malformed is
// IgnoreMessage, and a field of the wrong kind takes its default.
BridgeAction decideMessage(const JsValue& body);

}  // namespace lumvex
