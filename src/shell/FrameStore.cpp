#include "shell/FrameStore.hpp"

#include <glib.h>

#include <algorithm>
#include <memory>
#include <system_error>

#include "common/GPtr.hpp"

namespace lumvex {
namespace {

struct KeyFileFree {
  void operator()(GKeyFile* file) const noexcept { g_key_file_free(file); }
};
using KeyFilePtr = std::unique_ptr<GKeyFile, KeyFileFree>;

std::optional<int> readInt(GKeyFile* file, const char* key) {
  GError* raw = nullptr;
  const gint value = g_key_file_get_integer(file, framestore::kGroup, key, &raw);
  GErrorPtr error(raw);
  if (error) return std::nullopt;
  return value;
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
  if (!x || !y || !width || !height || *width <= 0 || *height <= 0) return std::nullopt;
  GError* raw = nullptr;
  const bool maximized = g_key_file_get_boolean(keys.get(), framestore::kGroup, "maximized", &raw);
  GErrorPtr error(raw);
  return WindowFrame{*x, *y, *width, *height, !error && maximized};
}

bool saveFrame(const std::filesystem::path& file, const WindowFrame& frame) {
  std::error_code ignored;
  std::filesystem::create_directories(file.parent_path(), ignored);
  KeyFilePtr keys(g_key_file_new());
  g_key_file_load_from_file(keys.get(), file.c_str(), G_KEY_FILE_KEEP_COMMENTS, nullptr);
  g_key_file_set_integer(keys.get(), framestore::kGroup, "x", frame.x);
  g_key_file_set_integer(keys.get(), framestore::kGroup, "y", frame.y);
  g_key_file_set_integer(keys.get(), framestore::kGroup, "width", frame.width);
  g_key_file_set_integer(keys.get(), framestore::kGroup, "height", frame.height);
  g_key_file_set_boolean(keys.get(), framestore::kGroup, "maximized", frame.maximized);
  return g_key_file_save_to_file(keys.get(), file.c_str(), nullptr);
}

WindowFrame fitFrame(WindowFrame frame, int minWidth, int minHeight, int areaX, int areaY, int areaWidth,
                     int areaHeight) {
  frame.width = std::max(frame.width, minWidth);
  frame.height = std::max(frame.height, minHeight);
  if (areaWidth > 0 && areaHeight > 0) {
    frame.width = std::min(frame.width, std::max(areaWidth, minWidth));
    frame.height = std::min(frame.height, std::max(areaHeight, minHeight));
    frame.x = std::clamp(frame.x, areaX, std::max(areaX, areaX + areaWidth - frame.width));
    frame.y = std::clamp(frame.y, areaY, std::max(areaY, areaY + areaHeight - frame.height));
  }
  return frame;
}

}  // namespace lumvex
