#include "shell/FailedLoad.hpp"

#include <string>

#include "common/Endpoint.hpp"

namespace lumvex {

FailedLoadOutcome decideFailedLoad(std::string_view uri, std::int64_t appPort, LoadFailure failure) {
  if (failure != LoadFailure::Network) return FailedLoadOutcome::KeepWindow;
  // WebKit hands the address over in its canonical form, so the origin is a plain prefix: the
  // origin alone, or followed by a path, a query or a fragment.
  const std::string origin = serverURL(appPort, "");
  if (!uri.starts_with(origin)) return FailedLoadOutcome::KeepWindow;
  const std::string_view rest = uri.substr(origin.size());
  if (!rest.empty() && rest[0] != '/' && rest[0] != '?' && rest[0] != '#') return FailedLoadOutcome::KeepWindow;
  return FailedLoadOutcome::ShowFailurePage;
}

}  // namespace lumvex
