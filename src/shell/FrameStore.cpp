#include "shell/FrameStore.hpp"

#include <fcntl.h>
#include <glib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <memory>
#include <string>
#include <system_error>

#include "common/GPtr.hpp"
#include "common/UniqueFd.hpp"

namespace lumvex {
namespace {

constexpr int kFileMode = 0666;  // narrowed by the umask, as GLib's own key file saving does

// The file's contents: only those of a regular file reached without a symbolic link and no larger
// than the bound. It is opened without blocking, since a FIFO holds a plain open until someone
// writes to it, and checked before anything is read from it.
std::optional<std::string> readFrameFile(const std::filesystem::path& file) {
  UniqueFd fd(::open(file.c_str(), O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY));
  if (!fd) return std::nullopt;
  struct stat info {};
  if (::fstat(fd.get(), &info) != 0 || !S_ISREG(info.st_mode) ||
      info.st_size > static_cast<off_t>(framestore::kMaxFileBytes)) {
    return std::nullopt;
  }
  // One byte past the bound is asked for, so that a file that grew since fstat is refused too.
  std::string contents(framestore::kMaxFileBytes + 1, '\0');
  std::size_t used = 0;
  while (used < contents.size()) {
    const ssize_t got = ::read(fd.get(), contents.data() + used, contents.size() - used);
    if (got == 0) break;
    if (got < 0) {
      if (errno == EINTR) continue;
      return std::nullopt;
    }
    used += static_cast<std::size_t>(got);
  }
  if (used > framestore::kMaxFileBytes) return std::nullopt;
  contents.resize(used);
  return contents;
}

bool loadKeys(GKeyFile* keys, const std::filesystem::path& file, GKeyFileFlags flags) {
  const auto contents = readFrameFile(file);
  return contents && g_key_file_load_from_data(keys, contents->data(), contents->size(), flags, nullptr);
}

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
  GKeyFilePtr keys(g_key_file_new());
  if (!loadKeys(keys.get(), file, G_KEY_FILE_NONE)) return std::nullopt;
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

namespace {

// Rewrites the file with `change` applied to what it holds; see saveFrame.
template <typename Change>
bool updateFile(const std::filesystem::path& file, Change change) {
  std::error_code ignored;
  std::filesystem::create_directories(file.parent_path(), ignored);
  // Something other than a regular file at that path was put there by someone: left alone.
  struct stat info {};
  if (::lstat(file.c_str(), &info) == 0 && !S_ISREG(info.st_mode)) return false;
  GKeyFilePtr keys(g_key_file_new());
  // A file that cannot be read as ours (too large, not a key file) is replaced.
  loadKeys(keys.get(), file, G_KEY_FILE_KEEP_COMMENTS);
  change(keys.get());
  gsize length = 0;
  const GCharPtr text(g_key_file_to_data(keys.get(), &length, nullptr));
  // CONSISTENT: written to a new file beside it (created exclusively, so never through a link or
  // into a FIFO), which is then renamed over it. Anything that took the path's place since the
  // check above is replaced, not written through; a folder there makes the rename fail.
  return g_file_set_contents_full(file.c_str(), text.get(), static_cast<gssize>(length),
                                  static_cast<GFileSetContentsFlags>(G_FILE_SET_CONTENTS_CONSISTENT |
                                                                     G_FILE_SET_CONTENTS_ONLY_EXISTING),
                                  kFileMode, nullptr);
}

}  // namespace

bool saveFrame(const std::filesystem::path& file, const WindowFrame& frame) {
  return updateFile(file, [&](GKeyFile* keys) {
    // The frame's group is written anew: a key that a hand-edited file holds twice keeps a stale
    // copy through GKeyFile's set and remove, and it would be read back instead of the saved
    // value (an x or y left behind a frame saved without a position voids the whole frame). The
    // group holds nothing else of ours; other groups stay as they are.
    g_key_file_remove_group(keys, framestore::kGroup, nullptr);
    if (frame.position) {
      g_key_file_set_integer(keys, framestore::kGroup, "x", frame.position->x);
      g_key_file_set_integer(keys, framestore::kGroup, "y", frame.position->y);
    }
    g_key_file_set_integer(keys, framestore::kGroup, "width", frame.width);
    g_key_file_set_integer(keys, framestore::kGroup, "height", frame.height);
    g_key_file_set_boolean(keys, framestore::kGroup, "maximized", frame.maximized);
  });
}

std::optional<double> loadZoomLevel(const std::filesystem::path& file) {
  GKeyFilePtr keys(g_key_file_new());
  if (!loadKeys(keys.get(), file, G_KEY_FILE_NONE)) return std::nullopt;
  GError* raw = nullptr;
  const double level = g_key_file_get_double(keys.get(), framestore::kPageGroup, "zoom", &raw);
  const GErrorPtr error(raw);
  if (error) return std::nullopt;
  return level;
}

bool saveZoomLevel(const std::filesystem::path& file, double level) {
  return updateFile(file, [&](GKeyFile* keys) {
    // Written anew, as the frame's group is (see saveFrame).
    g_key_file_remove_group(keys, framestore::kPageGroup, nullptr);
    g_key_file_set_double(keys, framestore::kPageGroup, "zoom", level);
  });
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

namespace {
bool hasSize(const WorkArea& area) { return area.width > 0 && area.height > 0; }
}  // namespace

FrameSize minimumSizeIn(int minWidth, int minHeight, const WorkArea& area) {
  if (!hasSize(area)) return {minWidth, minHeight};
  return {std::min(minWidth, area.width), std::min(minHeight, area.height)};
}

WindowFrame fitFrame(WindowFrame frame, int minWidth, int minHeight, const WorkArea& area) {
  const FrameSize minimum = minimumSizeIn(minWidth, minHeight, area);
  frame.width = std::max(frame.width, minimum.width);
  frame.height = std::max(frame.height, minimum.height);
  if (hasSize(area)) {
    // The minimum is no larger than the work area here, so the whole frame fits into it.
    frame.width = std::min(frame.width, area.width);
    frame.height = std::min(frame.height, area.height);
    if (frame.position) {
      frame.position->x = std::clamp(frame.position->x, area.x, std::max(area.x, area.x + area.width - frame.width));
      frame.position->y =
          std::clamp(frame.position->y, area.y, std::max(area.y, area.y + area.height - frame.height));
    }
  }
  return frame;
}

std::optional<WindowFrame> refitFrame(const WindowFrame& current, bool normalState, int minWidth, int minHeight,
                                      const WorkArea& area) {
  if (!normalState || current.width <= 0 || current.height <= 0) return std::nullopt;
  const WindowFrame fitted = fitFrame(current, minWidth, minHeight, area);
  if (fitted == current) return std::nullopt;
  return fitted;
}

WindowFrame placeFrame(WindowFrame saved, const ScreenLayout& screen, int minWidth, int minHeight) {
  if (!screen.positionsKnown) saved.position.reset();
  const auto chosen = chooseWorkArea(saved, screen.workAreas, screen.primary);
  return fitFrame(saved, minWidth, minHeight, chosen ? screen.workAreas[*chosen] : WorkArea{});
}

}  // namespace lumvex
