#include "bridge/PageCallbacks.hpp"

#include <nlohmann/json.hpp>

namespace lumvex::pagecallbacks {

std::optional<std::string> notifyFallbackScript(std::string_view title, std::string_view text) {
  // nlohmann escapes quotes, backslashes and control characters and writes everything else as
  // UTF-8. U+2028 and U+2029 stay unescaped; script string literals accept them (ES2019), so
  // the page still reads back exactly these two strings.
  std::string arguments;
  try {
    const nlohmann::json pair = nlohmann::json::array({std::string(title), std::string(text)});
    arguments = pair.dump(-1, ' ', false, nlohmann::json::error_handler_t::strict);
  } catch (const nlohmann::json::exception&) {
    return std::nullopt;  // not valid UTF-8: the page gets nothing rather than altered text
  }

  std::string script;
  script.reserve(kNotifyFallbackPrefix.size() + arguments.size() + 1);
  script.append(kNotifyFallbackPrefix);
  script.append(arguments);
  script.push_back(')');
  return script;
}

}  // namespace lumvex::pagecallbacks
