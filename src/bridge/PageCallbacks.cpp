#include "bridge/PageCallbacks.hpp"

#include <nlohmann/json.hpp>

namespace lumvex::pagecallbacks {

std::optional<PageCall> notifyFallbackCall(std::string_view title, std::string_view text) {
  // nlohmann escapes quotes, backslashes and control characters and writes everything else as
  // UTF-8. U+2028 and U+2029 stay unescaped, which JSON allows.
  try {
    const nlohmann::json pair = nlohmann::json::array({std::string(title), std::string(text)});
    return PageCall{std::string(kNotifyFallback), pair.dump(-1, ' ', false, nlohmann::json::error_handler_t::strict)};
  } catch (const nlohmann::json::exception&) {
    return std::nullopt;  // not valid UTF-8: the page gets nothing rather than altered text
  }
}

std::string callBatch(const std::vector<PageCall>& calls) {
  std::string batch = "[";
  for (const PageCall& call : calls) {
    if (batch.size() > 1) batch.push_back(',');
    batch += "[";
    batch += nlohmann::json(call.function).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    batch += ",";
    batch += call.arguments.empty() ? "[]" : call.arguments;
    batch += "]";
  }
  batch.push_back(']');
  return batch;
}

}  // namespace lumvex::pagecallbacks
