// LUMVEX_PORT: accepted exactly when the text is an optional sign and decimal digits whose value
// fits in 64 bits, with that value; an accepted value reads back the same from its decimal form.

#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <string_view>

#include "FuzzSupport.hpp"
#include "shell/Config.hpp"

namespace {

// The value read digit by digit in 128 bits, stopping once it is out of range for good.
std::optional<std::int64_t> reference(std::string_view text) {
  bool negative = false;
  if (!text.empty() && (text.front() == '+' || text.front() == '-')) {
    negative = text.front() == '-';
    text.remove_prefix(1);
  }
  if (text.empty()) return std::nullopt;
  constexpr __int128 kBeyond = static_cast<__int128>(std::numeric_limits<std::uint64_t>::max());
  __int128 magnitude = 0;
  for (const char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    magnitude = magnitude * 10 + (c - '0');
    if (magnitude > kBeyond) magnitude = kBeyond;  // stays out of range; no overflow of 128 bits
  }
  const __int128 value = negative ? -magnitude : magnitude;
  if (value < std::numeric_limits<std::int64_t>::min() || value > std::numeric_limits<std::int64_t>::max()) {
    return std::nullopt;
  }
  return static_cast<std::int64_t>(value);
}

std::string describe(const std::optional<std::int64_t>& value) {
  return value ? std::to_string(*value) : std::string("nothing");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using lumvex::fuzz::require;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const auto parsed = lumvex::parseEnvPort(text);
  const auto expected = reference(text);
  require(parsed == expected, "parseEnvPort accepts exactly signed decimals in range",
          lumvex::fuzz::printable(text) + ": got " + describe(parsed) + ", expected " + describe(expected));
  if (parsed) {
    const std::string decimal = std::to_string(*parsed);
    require(lumvex::parseEnvPort(decimal) == parsed, "the decimal form reads back", decimal);
    if (*parsed >= 0) require(lumvex::parseEnvPort("+" + decimal) == parsed, "an explicit '+' reads back", decimal);
  }
  return 0;
}
