#include "shell/ResizeZones.hpp"

#include <algorithm>

namespace lumvex {
namespace {

// The corner reach and band depth for a content size: at most half the content, so that
// opposite zones never overlap, and a band never deeper than its corner.
struct Reach {
  int corner;
  int band;
};

Reach reachFor(int width, int height) {
  const int corner = std::clamp(std::min({resizezones::kCorner, width / 2, height / 2}), 0, resizezones::kCorner);
  return {corner, std::min(resizezones::kBand, corner)};
}

ZoneRect rect(int x, int y, int width, int height) { return {x, y, std::max(width, 0), std::max(height, 0)}; }

}  // namespace

ZoneLayout resizeZones(int width, int height) {
  const auto [c, b] = reachFor(width, height);
  const int w = std::max(width, 0);
  const int h = std::max(height, 0);
  using enum ResizeEdge;
  return {{
      {NorthWest, rect(0, 0, c, b)},
      {NorthWest, rect(0, b, b, c - b)},
      {North, rect(c, 0, w - 2 * c, b)},
      {NorthEast, rect(w - c, 0, c, b)},
      {NorthEast, rect(w - b, b, b, c - b)},
      {East, rect(w - b, c, b, h - 2 * c)},
      {SouthEast, rect(w - c, h - c, c, c)},
      {South, rect(c, h - b, w - 2 * c, b)},
      {SouthWest, rect(0, h - c, c, c)},
      {West, rect(0, c, b, h - 2 * c)},
  }};
}

std::optional<ResizeEdge> zoneAt(int x, int y, int width, int height) {
  if (x < 0 || y < 0 || x >= width || y >= height) return std::nullopt;
  const auto [c, b] = reachFor(width, height);
  const bool left = x < b, right = x >= width - b, top = y < b, bottom = y >= height - b;
  const bool nearLeft = x < c, nearRight = x >= width - c, nearTop = y < c, nearBottom = y >= height - c;
  using enum ResizeEdge;
  if (nearBottom && nearLeft) return SouthWest;
  if (nearBottom && nearRight) return SouthEast;
  if ((top && nearLeft) || (left && nearTop)) return NorthWest;
  if ((top && nearRight) || (right && nearTop)) return NorthEast;
  if (top) return North;
  if (bottom) return South;
  if (left) return West;
  if (right) return East;
  return std::nullopt;
}

bool zoneOffered(ResizeEdge edge, const ResizeState& state) {
  if (state.maximized || state.fullscreen) return false;
  const bool sidesKnown = state.top.tiled || state.right.tiled || state.bottom.tiled || state.left.tiled;
  // Tiled without saying where: the layout owns the window's size.
  if (state.tiled && !sidesKnown) return false;
  const auto free = [](const ResizeState::Side& side) { return !side.tiled || side.resizable; };
  using enum ResizeEdge;
  switch (edge) {
    case NorthWest:
      return free(state.top) && free(state.left);
    case North:
      return free(state.top);
    case NorthEast:
      return free(state.top) && free(state.right);
    case East:
      return free(state.right);
    case SouthEast:
      return free(state.bottom) && free(state.right);
    case South:
      return free(state.bottom);
    case SouthWest:
      return free(state.bottom) && free(state.left);
    case West:
      return free(state.left);
  }
  return false;
}

const char* resizeCursorName(ResizeEdge edge) {
  using enum ResizeEdge;
  switch (edge) {
    case NorthWest:
      return "nw-resize";
    case North:
      return "n-resize";
    case NorthEast:
      return "ne-resize";
    case East:
      return "e-resize";
    case SouthEast:
      return "se-resize";
    case South:
      return "s-resize";
    case SouthWest:
      return "sw-resize";
    case West:
      return "w-resize";
  }
  return "default";
}

}  // namespace lumvex
