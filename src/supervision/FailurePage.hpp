#pragma once

#include <cstdint>
#include <string>

namespace lumvex {

// The page shown when no port worked: names the first port tried and where the log lies.
std::string failurePageHtml(std::int64_t basePort);

}  // namespace lumvex
