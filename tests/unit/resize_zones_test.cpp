#include "shell/ResizeZones.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <ostream>
#include <string>
#include <vector>

namespace lumvex {

void PrintTo(ResizeEdge edge, std::ostream* out) { *out << resizeCursorName(edge); }

namespace {

using enum ResizeEdge;
using resizezones::kBand;
using resizezones::kCorner;

constexpr int kWidth = 1360;
constexpr int kHeight = 880;

struct PointCase {
  int x;
  int y;
  std::optional<ResizeEdge> expected;
};

TEST(ResizeZones, EachPointResizesFromItsEdgeOrStaysWithThePage) {
  const int w = kWidth, h = kHeight;
  const std::vector<PointCase> cases = {
      // Corners, at their outermost pixel and at their reach.
      {0, 0, NorthWest},
      {w - 1, 0, NorthEast},
      {w - 1, h - 1, SouthEast},
      {0, h - 1, SouthWest},
      {w - kCorner, h - kCorner, SouthEast},
      {kCorner - 1, h - kCorner, SouthWest},
      {w - kCorner - 1, h - 1, South},
      {w - 1, h - kCorner - 1, East},
      // The top corners reach along both edges, but only a band deep: the strip's buttons there keep
      // their clicks.
      {kCorner - 1, kBand - 1, NorthWest},
      {kBand - 1, kCorner - 1, NorthWest},
      {kBand, kBand, std::nullopt},
      {kCorner - 1, kCorner - 1, std::nullopt},
      {w - kCorner, kBand - 1, NorthEast},
      {w - kBand, kCorner - 1, NorthEast},
      {w - kBand - 1, kBand, std::nullopt},
      {w - 10, 10, std::nullopt},
      {kCorner, 0, North},
      {w - kCorner - 1, kBand - 1, North},
      // Sides: the band's inner pixel resizes, the next one is the page's.
      {w / 2, 0, North},
      {w / 2, kBand, std::nullopt},
      {w - kBand, h / 2, East},
      {w - kBand - 1, h / 2, std::nullopt},
      {w / 2, h - kBand, South},
      {w / 2, h - kBand - 1, std::nullopt},
      {kBand - 1, h / 2, West},
      {kBand, h / 2, std::nullopt},
      {kBand, kCorner, std::nullopt},
      {w / 2, h / 2, std::nullopt},
      // Outside the content.
      {-1, h / 2, std::nullopt},
      {w, h / 2, std::nullopt},
      {w / 2, h, std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(zoneAt(c.x, c.y, w, h), c.expected) << "at (" << c.x << ", " << c.y << ")";
  }
}

// The widgets are laid out from the rectangles, presses are told apart by the hit test: both must
// agree on every pixel, the rectangles must not overlap or leave the content, and every size must
// give the same edges in the same order.
TEST(ResizeZones, RectanglesCoverExactlyTheHitTestsZonesAtEverySize) {
  const ZoneLayout reference = resizeZones(kWidth, kHeight);
  for (const auto& [w, h] : std::vector<std::pair<int, int>>{
           {kWidth, kHeight}, {900, 560}, {61, 43}, {29, 28}, {20, 12}, {9, 40}, {1, 1}, {0, 0}}) {
    SCOPED_TRACE(std::to_string(w) + "x" + std::to_string(h));
    const ZoneLayout zones = resizeZones(w, h);
    for (std::size_t i = 0; i < zones.size(); ++i) {
      EXPECT_EQ(zones[i].edge, reference[i].edge) << "entry " << i;
      const ZoneRect& r = zones[i].rect;
      EXPECT_TRUE(r.width >= 0 && r.height >= 0 && r.x >= 0 && r.y >= 0 && r.x + r.width <= std::max(w, 0) &&
                  r.y + r.height <= std::max(h, 0))
          << "entry " << i << " at " << r.x << "," << r.y << " " << r.width << "x" << r.height;
    }
    // Every pixel of small contents; near the edges of large ones (the middle is the page's).
    for (int y = 0; y < h; ++y) {
      for (int x = 0; x < w; ++x) {
        if (x > 2 * kCorner && x < w - 2 * kCorner && y > 2 * kCorner && y < h - 2 * kCorner) continue;
        std::optional<ResizeEdge> hit;
        int containing = 0;
        for (const auto& zone : zones) {
          if (zone.rect.contains(x, y)) {
            hit = zone.edge;
            ++containing;
          }
        }
        ASSERT_LE(containing, 1) << "zones overlap at (" << x << ", " << y << ")";
        ASSERT_EQ(hit, zoneAt(x, y, w, h)) << "at (" << x << ", " << y << ")";
      }
    }
  }
}

constexpr ResizeEdge kAllEdges[] = {NorthWest, North, NorthEast, East, SouthEast, South, SouthWest, West};

ResizeState::Side tiledSide(bool resizable = false) { return {true, resizable}; }

struct StateCase {
  const char* name;
  ResizeState state;
  std::vector<ResizeEdge> offered;
};

TEST(ResizeZones, OfferedOnlyWhereTheWindowStateLetsTheUserResize) {
  const std::vector<ResizeEdge> all(std::begin(kAllEdges), std::end(kAllEdges));
  ResizeState leftHalf;  // tiled against the screen's top, bottom and left
  leftHalf.tiled = true;
  leftHalf.top = leftHalf.bottom = leftHalf.left = tiledSide();
  ResizeState leftHalfWithSplit = leftHalf;  // the desktop lets the split move
  leftHalfWithSplit.right = tiledSide(true);
  ResizeState leftHalfSplitFixed = leftHalf;
  leftHalfSplitFixed.right = tiledSide();
  ResizeState topOnly;  // per-side tiling without the general flag
  topOnly.top = tiledSide();
  ResizeState maximizedAndTiled = leftHalfWithSplit;
  maximizedAndTiled.maximized = true;
  ResizeState maximized, fullscreen, tiledSomewhere;
  maximized.maximized = true;
  fullscreen.fullscreen = true;
  tiledSomewhere.tiled = true;

  const std::vector<StateCase> cases = {
      {"normal", ResizeState{}, all},
      {"maximised", maximized, {}},
      {"full screen", fullscreen, {}},
      {"tiled, sides unknown", tiledSomewhere, {}},
      {"left half", leftHalf, {East}},
      {"left half, movable split", leftHalfWithSplit, {East}},
      {"left half, split fixed", leftHalfSplitFixed, {}},
      {"top tiled", topOnly, {East, SouthEast, South, SouthWest, West}},
      {"maximised while tiled", maximizedAndTiled, {}},
  };
  for (const auto& c : cases) {
    std::vector<ResizeEdge> offered;
    for (const ResizeEdge edge : kAllEdges) {
      if (zoneOffered(edge, c.state)) offered.push_back(edge);
    }
    EXPECT_EQ(offered, c.offered) << c.name;
  }
}

}  // namespace
}  // namespace lumvex
