// The saved window frame, from the file to the frame applied at launch: loadFrame takes a frame
// only with a positive size, and placeFrame always gives a frame within the limits, at least the
// minimum size and, on a screen whose monitors all have a known work area, fitted into one of
// them (size and position); no position where positions are unknown. A placed frame, saved,
// reads back the same. The file is fuzzed as raw text or as the group with fuzzed values; the
// screen (up to four monitors, primary or not) and the minimum size come from the input too.

#include <fuzzer/FuzzedDataProvider.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <limits>
#include <string>
#include <vector>

#include "FuzzSupport.hpp"
#include "shell/FrameStore.hpp"

namespace {

using lumvex::ScreenLayout;
using lumvex::WindowFrame;
using lumvex::WorkArea;
using lumvex::fuzz::fail;
using lumvex::fuzz::printable;
using lumvex::fuzz::require;

// A folder of this process's own in memory-backed storage; saving replaces the file in it.
const std::filesystem::path& stateFile() {
  static const std::filesystem::path file = [] {
    const auto folder = std::filesystem::path("/dev/shm") / ("lumvex-fuzz-frame-" + std::to_string(::getpid()));
    std::filesystem::create_directories(folder);
    return folder / "window-state.ini";
  }();
  return file;
}

void writeFile(const std::string& contents) {
  std::FILE* file = std::fopen(stateFile().c_str(), "wb");
  if (!file) fail("cannot write the state file");
  std::fwrite(contents.data(), 1, contents.size(), file);
  std::fclose(file);
}

std::string value(FuzzedDataProvider& input) {
  switch (input.ConsumeIntegralInRange<int>(0, 5)) {
    case 0: return std::to_string(input.ConsumeIntegral<int>());
    case 1: return std::to_string(input.ConsumeIntegralInRange<int>(-5000, 5000));
    case 2: return std::to_string(input.ConsumeIntegral<std::int64_t>());
    case 3: return input.ConsumeBool() ? "true" : "false";
    case 4: return "";
    default: return input.ConsumeRandomLengthString(16);
  }
}

std::string keyFile(FuzzedDataProvider& input) {
  if (input.ConsumeBool()) return input.ConsumeRandomLengthString(512);
  std::string text = input.ConsumeBool() ? "[Other]\nx=1\n" : "";
  text += "[LumvexMain]\n";
  for (const char* key : {"x", "y", "width", "height", "maximized"}) {
    if (input.ConsumeBool()) text += std::string(key) + "=" + value(input) + "\n";
  }
  return text;
}

ScreenLayout screen(FuzzedDataProvider& input) {
  ScreenLayout layout;
  const int monitors = input.ConsumeIntegralInRange<int>(0, 4);
  for (int i = 0; i < monitors; ++i) {
    layout.workAreas.push_back(WorkArea{input.ConsumeIntegralInRange<int>(-100000, 100000),
                                        input.ConsumeIntegralInRange<int>(-100000, 100000),
                                        input.ConsumeIntegralInRange<int>(0, 20000),
                                        input.ConsumeIntegralInRange<int>(0, 20000)});
  }
  if (input.ConsumeBool()) layout.primary = input.ConsumeIntegralInRange<std::size_t>(0, 5);
  layout.positionsKnown = input.ConsumeBool();
  return layout;
}

// Inside the area, the whole frame: the minimum size gives way to a smaller work area.
bool fitsInto(const WindowFrame& frame, const WorkArea& area) {
  if (frame.width > area.width || frame.height > area.height) return false;
  if (!frame.position) return true;
  const std::int64_t x = frame.position->x, y = frame.position->y;
  return x >= area.x && y >= area.y && x + frame.width <= std::int64_t{area.x} + area.width &&
         y + frame.height <= std::int64_t{area.y} + area.height;
}

// At least the minimum, or as much of it as the work area of one of the monitors (or of none)
// leaves.
bool hasItsMinimum(const WindowFrame& frame, const ScreenLayout& layout, int minWidth, int minHeight) {
  std::vector<WorkArea> areas = layout.workAreas;
  areas.push_back(WorkArea{});
  return std::any_of(areas.begin(), areas.end(), [&](const WorkArea& area) {
    const auto minimum = lumvex::minimumSizeIn(minWidth, minHeight, area);
    return frame.width >= minimum.width && frame.height >= minimum.height;
  });
}

std::string describe(const WindowFrame& frame) {
  return (frame.position ? std::to_string(frame.position->x) + "," + std::to_string(frame.position->y) : "-") + " " +
         std::to_string(frame.width) + "x" + std::to_string(frame.height) + (frame.maximized ? " maximised" : "");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  FuzzedDataProvider input(data, size);
  const std::string contents = keyFile(input);
  const ScreenLayout layout = screen(input);
  const int minWidth = input.ConsumeIntegralInRange<int>(0, 3000);
  const int minHeight = input.ConsumeIntegralInRange<int>(0, 3000);

  writeFile(contents);
  const auto saved = lumvex::loadFrame(stateFile());
  if (!saved) return 0;
  const std::string detail = "file " + printable(contents) + ": " + describe(*saved);
  require(saved->width > 0 && saved->height > 0, "a loaded frame has a positive size", detail);

  const WindowFrame placed = lumvex::placeFrame(*saved, layout, minWidth, minHeight);
  const std::string placedDetail = detail + " placed " + describe(placed);
  require(hasItsMinimum(placed, layout, minWidth, minHeight),
          "a placed frame has at least the minimum size, as a smaller work area leaves it", placedDetail);
  require(placed.maximized == saved->maximized, "placing keeps the maximised state", placedDetail);
  if (!layout.positionsKnown) require(!placed.position, "no position where positions are unknown", placedDetail);
  const bool allKnown = !layout.workAreas.empty() && std::all_of(layout.workAreas.begin(), layout.workAreas.end(),
                                                                 [](const WorkArea& a) { return a.width > 0 && a.height > 0; });
  if (allKnown) {
    require(std::any_of(layout.workAreas.begin(), layout.workAreas.end(),
                        [&](const WorkArea& area) { return fitsInto(placed, area); }),
            "a placed frame fits into a monitor's work area", placedDetail);
  }

  require(lumvex::saveFrame(stateFile(), placed), "a placed frame can be saved", placedDetail);
  const auto reread = lumvex::loadFrame(stateFile());
  require(reread == placed, "a saved frame reads back the same",
          placedDetail + " read back " + (reread ? describe(*reread) : "nothing"));
  return 0;
}
