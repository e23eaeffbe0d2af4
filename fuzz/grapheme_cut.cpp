// truncateGraphemes: the cut never splits a cluster. For valid UTF-8 the result is the text's
// prefix that ends at its `limit`-th cluster boundary (the whole text when it has no more); for
// any input it is valid UTF-8 of exactly min(limit, clusters) clusters, and a shorter cut is a
// prefix of a longer one.

#include <fuzzer/FuzzedDataProvider.h>

#include <algorithm>
#include <cstdint>
#include <string>

#include "FuzzSupport.hpp"
#include "common/Unicode.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using lumvex::fuzz::printable;
  using lumvex::fuzz::require;
  FuzzedDataProvider input(data, size);
  const std::size_t limit = input.ConsumeIntegralInRange<std::size_t>(0, 300);
  const std::string text = input.ConsumeRemainingBytesAsString();

  const std::string cut = lumvex::truncateGraphemes(text, limit);
  const std::string detail = printable(text) + " limit " + std::to_string(limit) + " -> " + printable(cut);
  require(lumvex::fuzz::isUtf8(cut), "the cut is valid UTF-8", detail);

  const std::size_t clusters = lumvex::fuzz::graphemeCount(text);
  require(lumvex::fuzz::graphemeCount(cut) == std::min(limit, clusters), "the cut keeps min(limit, clusters) clusters",
          detail);

  if (lumvex::fuzz::isUtf8(text)) {
    const auto boundaries = lumvex::fuzz::graphemeBoundaries(text);
    const std::size_t expectedEnd = boundaries[std::min(limit, clusters)];
    require(cut == std::string_view(text).substr(0, expectedEnd), "the cut ends at the limit-th cluster boundary",
            detail + " expected " + std::to_string(expectedEnd) + " bytes");
  }

  if (limit > 0) {
    const std::string shorter = lumvex::truncateGraphemes(text, limit - 1);
    require(cut.starts_with(shorter), "a shorter cut is a prefix of a longer one", detail + " / " + printable(shorter));
  }
  return 0;
}
