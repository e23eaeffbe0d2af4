#pragma once

#include <cstddef>
#include <filesystem>
#include <optional>
#include <vector>

namespace lumvex {

// A window's top left corner on the screen, in GDK's application pixels.
struct FramePosition {
  int x = 0;
  int y = 0;
  bool operator==(const FramePosition&) const = default;
};

// The main window's frame as it is saved between runs under the group "LumvexMain". It has no
// position when it was saved where a client cannot know where its window is (Wayland).
struct WindowFrame {
  std::optional<FramePosition> position;
  int width = 0;
  int height = 0;
  bool maximized = false;
  bool operator==(const WindowFrame&) const = default;
};

// A monitor's work area: the part of it that windows may use.
struct WorkArea {
  int x = 0;
  int y = 0;
  int width = 0;
  int height = 0;
  bool operator==(const WorkArea&) const = default;
};

// Today's screen as far as placing the main window goes.
struct ScreenLayout {
  std::vector<WorkArea> workAreas;     // one per monitor
  std::optional<std::size_t> primary;  // index into workAreas, when a monitor is primary
  bool positionsKnown = true;          // false on Wayland, where the compositor places windows
};

namespace framestore {
inline constexpr const char* kGroup = "LumvexMain";
// The page's zoom level, in a group of its own beside the frame's (a file without it is one
// saved before there was a zoom level, and loads as before).
inline constexpr const char* kPageGroup = "LumvexPage";
inline constexpr const char* kFileName = "window-state.ini";
// The file holds a few hundred bytes; anything larger than this is not ours, and is not read.
inline constexpr std::size_t kMaxFileBytes = 64 * 1024;
}  // namespace framestore

// $XDG_STATE_HOME/lumvex/window-state.ini
std::filesystem::path defaultFrameFile();

// The saved frame, or nothing when the file or the group is missing, the size is missing or not
// positive, only one of x and y is there, or any value is malformed. Without x and y the frame
// has no position; without "maximized" it is not maximised. Only a regular file of at most
// kMaxFileBytes, reached without a symbolic link, is read; anything else at that path (a link, a
// FIFO, a device, a folder) is no saved frame, at once and without waiting on it.
std::optional<WindowFrame> loadFrame(const std::filesystem::path& file);

// Writes the frame (creating the folder); other groups in the file are kept. The new contents go
// to a fresh file beside it, which then replaces it. Anything but a regular file at that path is
// left alone, as the server log does: nothing is written through a link or into a FIFO, and
// nothing that someone put there is replaced. False then and on failure.
bool saveFrame(const std::filesystem::path& file, const WindowFrame& frame);

// The page's saved zoom level ("zoom" in kPageGroup): nothing when the file, the group or the
// key is missing or the value malformed. Read as loadFrame reads.
std::optional<double> loadZoomLevel(const std::filesystem::path& file);

// Writes the zoom level, keeping everything else in the file; written and refused as saveFrame.
bool saveZoomLevel(const std::filesystem::path& file, double level);

// The frame to write when the window's state has changed. `current` is the window's frame now,
// without a position where positions are unknown. In the normal state that is the frame; a
// maximised or full-screen window keeps the frame it will return to (`saved`) and records only
// its maximised state. Nothing when there is no frame with a size to write.
std::optional<WindowFrame> frameToSave(const std::optional<WindowFrame>& saved, const WindowFrame& current,
                                       bool normalState, bool positionsKnown);

// The monitor whose work area a frame belongs in: the one it overlaps most (the first of equals);
// when it overlaps none or has no position, the primary monitor, or else the first one. Nothing
// without monitors.
std::optional<std::size_t> chooseWorkArea(const WindowFrame& frame, const std::vector<WorkArea>& areas,
                                          std::optional<std::size_t> primary);

// A window's width and height.
struct FrameSize {
  int width = 0;
  int height = 0;
  bool operator==(const FrameSize&) const = default;
};

// The smallest size the window may take on a monitor with this work area: its own minimum, given
// way on each axis where the work area is smaller (a 1024 x 600 screen with a 48-px panel leaves
// 552 px of height, and the whole window, maximised or not, must fit above the panel). A work
// area without a size (unknown) leaves the minimum as it is.
FrameSize minimumSizeIn(int minWidth, int minHeight, const WorkArea& area);

// A frame made fit for a work area: at least the minimum size for that area (minimumSizeIn), at
// most the work area, and, when it has a position, moved back inside the work area where it lies
// (partly) outside it. A work area without a size (unknown) only imposes the minimum size.
WindowFrame fitFrame(WindowFrame frame, int minWidth, int minHeight, const WorkArea& area);

// The frame to give the window when the work area of its monitor has changed under it (a panel
// appeared, the monitor's resolution dropped), or nothing when it is to stay as it is: it fits
// already, or it is not in the normal state (the desktop fits a maximised or full-screen window
// itself), or its size is not known yet. Fitted as fitFrame fits it.
std::optional<WindowFrame> refitFrame(const WindowFrame& current, bool normalState, int minWidth, int minHeight,
                                      const WorkArea& area);

// The saved frame as it is applied at launch: without its position where positions are unknown,
// fitted into the work area of the monitor chosen for it.
WindowFrame placeFrame(WindowFrame saved, const ScreenLayout& screen, int minWidth, int minHeight);

}  // namespace lumvex
