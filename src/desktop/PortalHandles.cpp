#include "desktop/PortalHandles.hpp"

#include <algorithm>

namespace lumvex::portal {
namespace {

// ":1.42" -> "1_42"
std::string senderElement(std::string_view uniqueName) {
  if (uniqueName.starts_with(':')) uniqueName.remove_prefix(1);
  std::string element(uniqueName);
  std::replace(element.begin(), element.end(), '.', '_');
  return element;
}

}  // namespace

std::string requestPath(std::string_view uniqueName, std::string_view token) {
  return std::string(kObjectPath) + "/request/" + senderElement(uniqueName) + "/" + std::string(token);
}

std::string sessionPath(std::string_view uniqueName, std::string_view token) {
  return std::string(kObjectPath) + "/session/" + senderElement(uniqueName) + "/" + std::string(token);
}

}  // namespace lumvex::portal
