#pragma once

#include <array>
#include <cstddef>
#include <optional>

namespace lumvex {

// The eight places a window is resized from, clockwise from the top left corner.
enum class ResizeEdge { NorthWest, North, NorthEast, East, SouthEast, South, SouthWest, West };

namespace resizezones {
// How far a side's resize band reaches into the content, in application pixels: no wider than a
// desktop's own border, so that the page keeps its clicks almost to the edge.
inline constexpr int kBand = 6;
// How far a corner reaches along each of its two edges: larger, so that corners are easy to hit.
inline constexpr int kCorner = 14;
}  // namespace resizezones

// A rectangle in the window's content, from its top left corner.
struct ZoneRect {
  int x = 0;
  int y = 0;
  int width = 0;
  int height = 0;
  bool operator==(const ZoneRect&) const = default;
  [[nodiscard]] bool contains(int px, int py) const noexcept {
    return px >= x && px < x + width && py >= y && py < y + height;
  }
};

// One input-catching rectangle and the edge it resizes from.
struct ResizeZone {
  ResizeEdge edge = ResizeEdge::NorthWest;
  ZoneRect rect;
  bool operator==(const ResizeZone&) const = default;
};

// The bottom corners are squares. The top corners are L-shaped, a band deep along both edges,
// because the strip's window buttons sit right at the top corners: a square there would take the
// clicks meant for the close button's outer part. Each top corner is therefore two rectangles.
inline constexpr std::size_t kZoneCount = 10;
using ZoneLayout = std::array<ResizeZone, kZoneCount>;

// The zones for a content of this size: disjoint, inside the content, always the same edges in
// the same order (so that a widget per entry can be laid out again at every size). Below twice
// the corner size the corners and bands shrink to fit; a side without room gets empty rectangles.
ZoneLayout resizeZones(int width, int height);

// The edge a point of the content resizes from, or nothing where the page keeps the click.
std::optional<ResizeEdge> zoneAt(int x, int y, int width, int height);

// The window state as far as resizing goes (GDK's window state flags).
struct ResizeState {
  bool maximized = false;
  bool fullscreen = false;
  // Tiled by the desktop. Where the desktop says which sides are tiled, `tiledSides` has them;
  // a side that is tiled but that the desktop still reports as resizable (a tiling split the user
  // may move) keeps its zones.
  bool tiled = false;
  struct Side {
    bool tiled = false;
    bool resizable = false;
  };
  Side top, right, bottom, left;
};

// Whether the window offers resizing from `edge` in this state: not while maximised or full
// screen, not while tiled without knowing which sides, and not from a tiled side that the desktop
// does not let move.
bool zoneOffered(ResizeEdge edge, const ResizeState& state);

// The desktop's cursor for resizing from `edge` (a CSS cursor name).
const char* resizeCursorName(ResizeEdge edge);

}  // namespace lumvex
