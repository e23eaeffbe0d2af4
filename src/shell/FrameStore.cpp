#include "shell/FrameStore.hpp"

#include <glib.h>

#include <algorithm>
#include <cstdint>
#include <memory>
#include <system_error>

#include "common/GPtr.hpp"

namespace lumvex {
namespace {

struct KeyFileFree {
  void operator()(GKeyFile* file) const noexcept { g_key_file_free(file); }
};
using KeyFilePtr = std::unique_ptr<GKeyFile, KeyFileFree>;

// One key of the group: absent, malformed, or its value.
template <typename T>
struct Key {
  bool present = false;
  bool valid = false;
  T value{};
};

template <typename T, typename Getter>
Key<T> readKey(GKeyFile* file, const char* key, Getter get) {
  if (!g_key_file_has_key(file, framestore::kGroup, key, nullptr)) return {};
  GError* raw = nullptr;
  const T value = get(file, framestore::kGroup, key, &raw);
  GErrorPtr error(raw);
  return {true, !error, value};
}

Key<int> readInt(GKeyFile* file, const char* key) {
  return readKey<int>(file, key, g_key_file_get_integer);
}

// The part of two rectangles they share, in square pixels (64 bits: saved values may be huge).
std::int64_t overlap(const FramePosition& at, int width, int height, const WorkArea& area) {
  const std::int64_t left = std::max<std::int64_t>(at.x, area.x);
  const std::int64_t top = std::max<std::int64_t>(at.y, area.y);
  const std::int64_t right =
      std::min<std::int64_t>(std::int64_t{at.x} + width, std::int64_t{area.x} + area.width);
  const std::int64_t bottom =
      std::min<std::int64_t>(std::int64_t{at.y} + height, std::int64_t{area.y} + area.height);
  return right > left && bottom > top ? (right - left) * (bottom - top) : 0;
}

}  // namespace

std::filesystem::path defaultFrameFile() {
  return std::filesystem::path(g_get_user_state_dir()) / "lumvex" / framestore::kFileName;
}

std::optional<WindowFrame> loadFrame(const std::filesystem::path& file) {
  KeyFilePtr keys(g_key_file_new());
  if (!g_key_file_load_from_file(keys.get(), file.c_str(), G_KEY_FILE_NONE, nullptr)) return std::nullopt;
  const auto x = readInt(keys.get(), "x");
  const auto y = readInt(keys.get(), "y");
  const auto width = readInt(keys.get(), "width");
  const auto height = readInt(keys.get(), "height");
  const auto maximized = readKey<bool>(keys.get(), "maximized", g_key_file_get_boolean);
  if (!width.valid || !height.valid || width.value <= 0 || height.value <= 0) return std::nullopt;
  if (x.present != y.present || (x.present && (!x.valid || !y.valid))) return std::nullopt;
  if (maximized.present && !maximized.valid) return std::nullopt;
  WindowFrame frame{std::nullopt, width.value, height.value, maximized.present && maximized.value};
  if (x.present) frame.position = FramePosition{x.value, y.value};
  return frame;
}

bool saveFrame(const std::filesystem::path& file, const WindowFrame& frame) {
  std::error_code ignored;
  std::filesystem::create_directories(file.parent_path(), ignored);
  KeyFilePtr keys(g_key_file_new());
  g_key_file_load_from_file(keys.get(), file.c_str(), G_KEY_FILE_KEEP_COMMENTS, nullptr);
  // The frame's group is written anew: a key that a hand-edited file holds twice keeps a stale
  // copy through GKeyFile's set and remove, and it would be read back instead of the saved value
  // (an x or y left behind a frame saved without a position voids the whole frame). The group
  // holds nothing else of ours; other groups stay as they are.
  g_key_file_remove_group(keys.get(), framestore::kGroup, nullptr);
  if (frame.position) {
    g_key_file_set_integer(keys.get(), framestore::kGroup, "x", frame.position->x);
    g_key_file_set_integer(keys.get(), framestore::kGroup, "y", frame.position->y);
  }
  g_key_file_set_integer(keys.get(), framestore::kGroup, "width", frame.width);
  g_key_file_set_integer(keys.get(), framestore::kGroup, "height", frame.height);
  g_key_file_set_boolean(keys.get(), framestore::kGroup, "maximized", frame.maximized);
  return g_key_file_save_to_file(keys.get(), file.c_str(), nullptr);
}

std::optional<WindowFrame> frameToSave(const std::optional<WindowFrame>& saved, const WindowFrame& current,
                                       bool normalState, bool positionsKnown) {
  if (!normalState && !saved) return std::nullopt;
  WindowFrame frame = normalState ? current : *saved;
  frame.maximized = current.maximized;
  if (!positionsKnown) frame.position.reset();
  if (frame.width <= 0 || frame.height <= 0) return std::nullopt;
  return frame;
}

std::optional<std::size_t> chooseWorkArea(const WindowFrame& frame, const std::vector<WorkArea>& areas,
                                          std::optional<std::size_t> primary) {
  if (areas.empty()) return std::nullopt;
  if (frame.position) {
    std::optional<std::size_t> best;
    std::int64_t bestOverlap = 0;
    for (std::size_t i = 0; i < areas.size(); ++i) {
      const std::int64_t shared = overlap(*frame.position, frame.width, frame.height, areas[i]);
      if (shared > bestOverlap) {
        best = i;
        bestOverlap = shared;
      }
    }
    if (best) return best;
  }
  return primary && *primary < areas.size() ? *primary : 0;
}

WindowFrame fitFrame(WindowFrame frame, int minWidth, int minHeight, const WorkArea& area) {
  frame.width = std::max(frame.width, minWidth);
  frame.height = std::max(frame.height, minHeight);
  if (area.width > 0 && area.height > 0) {
    frame.width = std::min(frame.width, std::max(area.width, minWidth));
    frame.height = std::min(frame.height, std::max(area.height, minHeight));
    if (frame.position) {
      frame.position->x = std::clamp(frame.position->x, area.x, std::max(area.x, area.x + area.width - frame.width));
      frame.position->y =
          std::clamp(frame.position->y, area.y, std::max(area.y, area.y + area.height - frame.height));
    }
  }
  return frame;
}

WindowFrame placeFrame(WindowFrame saved, const ScreenLayout& screen, int minWidth, int minHeight) {
  if (!screen.positionsKnown) saved.position.reset();
  const auto chosen = chooseWorkArea(saved, screen.workAreas, screen.primary);
  return fitFrame(saved, minWidth, minHeight, chosen ? screen.workAreas[*chosen] : WorkArea{});
}

}  // namespace lumvex
