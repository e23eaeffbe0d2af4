#pragma once

#include <filesystem>
#include <optional>

namespace lumvex {

// The main window's frame as it is saved between runs under the group "LumvexMain".
struct WindowFrame {
  int x = 0;
  int y = 0;
  int width = 0;
  int height = 0;
  bool maximized = false;
  bool operator==(const WindowFrame&) const = default;
};

namespace framestore {
inline constexpr const char* kGroup = "LumvexMain";
inline constexpr const char* kFileName = "window-state.ini";
}  // namespace framestore

// $XDG_STATE_HOME/lumvex/window-state.ini
std::filesystem::path defaultFrameFile();

// The saved frame, or nothing when the file, the group or a key is missing or malformed, or
// the size is not positive.
std::optional<WindowFrame> loadFrame(const std::filesystem::path& file);

// Writes the frame (creating the folder); other groups in the file are kept. False on failure.
bool saveFrame(const std::filesystem::path& file, const WindowFrame& frame);

// A saved frame made fit for today's screen: at least the minimum size, at most the work
// area, and moved back inside the work area when it lies (partly) outside it.
WindowFrame fitFrame(WindowFrame frame, int minWidth, int minHeight, int areaX, int areaY, int areaWidth,
                     int areaHeight);

}  // namespace lumvex
