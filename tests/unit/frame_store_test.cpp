#include "shell/FrameStore.hpp"

#include <glib.h>
#include <gtest/gtest.h>

#include <climits>
#include <fstream>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "TempDir.hpp"

namespace lumvex {

// Readable frames in failure messages.
void PrintTo(const WindowFrame& frame, std::ostream* out) {
  if (frame.position) {
    *out << "(" << frame.position->x << ", " << frame.position->y << ") ";
  } else {
    *out << "(no position) ";
  }
  *out << frame.width << "x" << frame.height << (frame.maximized ? " maximised" : "");
}

namespace {

namespace fs = std::filesystem;

constexpr int kMinWidth = 900;
constexpr int kMinHeight = 560;

WindowFrame at(int x, int y, int width, int height, bool maximized = false) {
  return WindowFrame{FramePosition{x, y}, width, height, maximized};
}

WindowFrame sized(int width, int height, bool maximized = false) {
  return WindowFrame{std::nullopt, width, height, maximized};
}

class FrameFile : public ::testing::Test {
 protected:
  void write(const std::string& text) {
    fs::create_directories(file_.parent_path());
    std::ofstream(file_) << text;
  }

  // Whether the file, read as a key file, has `key` in `group`.
  bool hasKey(const char* group, const char* key) {
    std::unique_ptr<GKeyFile, decltype(&g_key_file_free)> keys(g_key_file_new(), g_key_file_free);
    EXPECT_TRUE(g_key_file_load_from_file(keys.get(), file_.c_str(), G_KEY_FILE_NONE, nullptr));
    return g_key_file_has_key(keys.get(), group, key, nullptr);
  }

  test::TempDir temp_{"lumvex-frame"};
  const fs::path file_ = temp_.path() / "state" / "lumvex" / "window-state.ini";
};

struct LoadCase {
  const char* text;
  std::optional<WindowFrame> expected;
};

TEST_F(FrameFile, LoadsFramesWithAndWithoutPositionAndRejectsMalformedOnes) {
  EXPECT_EQ(loadFrame(file_), std::nullopt) << "no file";
  const LoadCase cases[] = {
      {"[LumvexMain]\nx=120\ny=80\nwidth=1400\nheight=900\nmaximized=true\n", at(120, 80, 1400, 900, true)},
      // A monitor left of or above the primary one has negative coordinates.
      {"[LumvexMain]\nx=-1800\ny=-20\nwidth=1400\nheight=900\nmaximized=false\n", at(-1800, -20, 1400, 900)},
      // Saved on Wayland: size and state only.
      {"[LumvexMain]\nwidth=1400\nheight=900\nmaximized=true\n", sized(1400, 900, true)},
      {"[LumvexMain]\nwidth=1400\nheight=900\n", sized(1400, 900)},
      // Half a position, or a value that is not an int, is damage: the whole frame is dropped.
      {"[LumvexMain]\nx=120\nwidth=1400\nheight=900\n", std::nullopt},
      {"[LumvexMain]\ny=80\nwidth=1400\nheight=900\n", std::nullopt},
      {"[LumvexMain]\nx=abc\ny=80\nwidth=1400\nheight=900\n", std::nullopt},
      {"[LumvexMain]\nx=12.5\ny=80\nwidth=1400\nheight=900\n", std::nullopt},
      {"[LumvexMain]\nx=120\ny=\nwidth=1400\nheight=900\n", std::nullopt},
      {"[LumvexMain]\nx=99999999999\ny=80\nwidth=1400\nheight=900\n", std::nullopt},
      {"[LumvexMain]\nx=1\ny=2\nwidth=1400\nheight=900\nmaximized=maybe\n", std::nullopt},
      {"[LumvexMain]\nx=1\ny=2\nwidth=0\nheight=5\n", std::nullopt},
      {"[LumvexMain]\nx=1\ny=2\nwidth=10\nheight=-5\n", std::nullopt},
      {"[LumvexMain]\nx=1\ny=2\nwidth=abc\nheight=5\n", std::nullopt},
      {"[LumvexMain]\nx=1\ny=2\nheight=5\n", std::nullopt},
      {"[Other]\nx=1\ny=2\nwidth=10\nheight=5\n", std::nullopt},
      {"not a key file", std::nullopt},
  };
  for (const LoadCase& c : cases) {
    write(c.text);
    EXPECT_EQ(loadFrame(file_), c.expected) << c.text;
  }
}

TEST_F(FrameFile, SavingWithoutPositionRemovesOnlyTheStaleOneAndKeepsOtherGroups) {
  write("# kept\n[Other]\nx=5\ny=6\n\n[LumvexMain]\nx=300\ny=200\nwidth=1000\nheight=700\nmaximized=false\n");

  ASSERT_TRUE(saveFrame(file_, sized(1200, 800, true)));
  EXPECT_EQ(loadFrame(file_), sized(1200, 800, true));
  EXPECT_FALSE(hasKey("LumvexMain", "x"));
  EXPECT_FALSE(hasKey("LumvexMain", "y"));
  EXPECT_TRUE(hasKey("Other", "x") && hasKey("Other", "y")) << "another group's keys are not ours to remove";

  // A later X11 run writes a position again.
  ASSERT_TRUE(saveFrame(file_, at(-40, 10, 1000, 700)));
  EXPECT_EQ(loadFrame(file_), at(-40, 10, 1000, 700));
  std::ifstream in(file_);
  const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_EQ(text.rfind("# kept\n", 0), 0u) << text;
}

TEST_F(FrameFile, KeysThatAHandEditedFileHoldsTwiceAreNotReadBackAfterASave) {
  write("[LumvexMain]\nx=100\ny=50\nwidth=10\ny=50\nwidth=800\nheight=600\nx=7\n");
  ASSERT_EQ(loadFrame(file_), at(7, 50, 800, 600));

  ASSERT_TRUE(saveFrame(file_, sized(900, 650)));
  EXPECT_EQ(loadFrame(file_), sized(900, 650));
  ASSERT_TRUE(saveFrame(file_, at(3, 4, 1000, 700, true)));
  EXPECT_EQ(loadFrame(file_), at(3, 4, 1000, 700, true));
}

TEST_F(FrameFile, SaveCreatesTheFolderAndReportsFailure) {
  ASSERT_TRUE(saveFrame(file_, at(1, 2, 1000, 700)));
  EXPECT_EQ(loadFrame(file_), at(1, 2, 1000, 700));

  const fs::path blocked = temp_.path() / "a-file";
  std::ofstream(blocked) << "";
  EXPECT_FALSE(saveFrame(blocked / "window-state.ini", at(1, 2, 1000, 700)));
}

struct SaveCase {
  const char* what;
  std::optional<WindowFrame> saved;
  WindowFrame current;
  bool normalState;
  bool positionsKnown;
  std::optional<WindowFrame> expected;
};

TEST(FrameToSave, TakesTheCurrentFrameOrKeepsTheOneToReturnTo) {
  const SaveCase cases[] = {
      {"normal on X11", at(5, 5, 1000, 700), at(300, 200, 1200, 800), true, true, at(300, 200, 1200, 800)},
      {"normal on Wayland", at(5, 5, 1000, 700), sized(1200, 800), true, false, sized(1200, 800)},
      {"first save", std::nullopt, at(300, 200, 1200, 800), true, true, at(300, 200, 1200, 800)},
      {"maximised on X11", at(5, 5, 1000, 700), at(0, 0, 1920, 1080, true), false, true, at(5, 5, 1000, 700, true)},
      {"maximised on Wayland drops the position an X11 run saved", at(5, 5, 1000, 700), sized(1920, 1080, true),
       false, false, sized(1000, 700, true)},
      {"full screen keeps the frame and its maximised state", at(5, 5, 1000, 700, true), at(0, 0, 1920, 1080),
       false, true, at(5, 5, 1000, 700)},
      {"maximised with nothing to return to", std::nullopt, at(0, 0, 1920, 1080, true), false, true, std::nullopt},
      {"no size yet", std::nullopt, at(0, 0, 0, 0), true, true, std::nullopt},
  };
  for (const SaveCase& c : cases) {
    EXPECT_EQ(frameToSave(c.saved, c.current, c.normalState, c.positionsKnown), c.expected) << c.what;
  }
}

// Two monitors side by side, the left one primary with a panel along its bottom.
const std::vector<WorkArea> kSideBySide = {{0, 0, 1920, 1040}, {1920, 0, 1920, 1080}};

struct ChooseCase {
  const char* what;
  WindowFrame frame;
  std::vector<WorkArea> areas;
  std::optional<std::size_t> primary;
  std::optional<std::size_t> expected;
};

TEST(ChooseWorkArea, PicksTheMonitorTheFrameOverlapsMostElseThePrimary) {
  const std::vector<WorkArea> leftOfPrimary = {{0, 0, 1920, 1080}, {-1280, 0, 1280, 1024}};
  const ChooseCase cases[] = {
      {"on the right monitor", at(2200, 150, 1000, 640), kSideBySide, 0, 1},
      {"on the left monitor", at(200, 150, 1000, 640), kSideBySide, 1, 0},
      {"straddling, mostly right", at(1500, 100, 1000, 640), kSideBySide, 0, 1},
      {"straddling, mostly left", at(1400, 100, 1000, 640), kSideBySide, 1, 0},
      {"straddling evenly: the first", at(1420, 100, 1000, 640), kSideBySide, 1, 0},
      {"partly off the right edge", at(3500, 900, 1000, 640), kSideBySide, 0, 1},
      {"on a monitor at negative coordinates", at(-1000, 50, 900, 600), leftOfPrimary, 0, 1},
      {"on a monitor no longer there: the primary", at(4500, 100, 1000, 640), kSideBySide, 1, 1},
      {"no position: the primary", sized(1000, 640), kSideBySide, 1, 1},
      {"no primary: the first", at(4500, 100, 1000, 640), kSideBySide, std::nullopt, 0},
      {"primary out of range: the first", sized(1000, 640), kSideBySide, 7, 0},
      {"values near the int limits do not wrap", at(INT_MAX - 10, INT_MAX - 10, INT_MAX, INT_MAX), kSideBySide, 1, 1},
      {"no monitors", at(0, 0, 1000, 640), {}, 0, std::nullopt},
  };
  for (const ChooseCase& c : cases) {
    EXPECT_EQ(chooseWorkArea(c.frame, c.areas, c.primary), c.expected) << c.what;
  }
}

struct FitCase {
  WindowFrame frame;
  WorkArea area;
  WindowFrame expected;
};

TEST(FitFrame, KeepsTheWindowUsableInTheWorkArea) {
  const WorkArea screen{0, 0, 1920, 1080};
  const WorkArea right{1920, 0, 1920, 1080};
  const FitCase cases[] = {
      {at(10, 10, 400, 300), screen, at(10, 10, kMinWidth, kMinHeight)},
      {at(3000, 2000, 1360, 880), screen, at(560, 200, 1360, 880)},
      {at(-500, -20, 5000, 880), screen, at(0, 0, 1920, 880)},
      {at(100, 100, 1360, 880, true), screen, at(100, 100, 1360, 880, true)},
      // The work area need not start at the origin.
      {at(3300, 500, 1000, 640), right, at(2840, 440, 1000, 640)},
      {at(100, 100, 1000, 640), right, at(1920, 100, 1000, 640)},
      // A work area smaller than the minimum size: the minimum wins, at the area's corner.
      {at(50, 50, 1000, 700), {0, 0, 800, 500}, at(0, 0, kMinWidth, kMinHeight)},
      // No position: only the size is fitted.
      {sized(5000, 300), screen, sized(1920, kMinHeight)},
      // An unknown work area imposes only the minimum size.
      {at(-5000, 9000, 400, 4000), {}, at(-5000, 9000, kMinWidth, 4000)},
  };
  for (const FitCase& c : cases) {
    EXPECT_EQ(fitFrame(c.frame, kMinWidth, kMinHeight, c.area), c.expected);
  }
}

struct PlaceCase {
  const char* what;
  WindowFrame saved;
  ScreenLayout screen;
  WindowFrame expected;
};

TEST(PlaceFrame, RestoresOnTheMonitorItWasSavedOnOrWhereTheWindowSystemPutsIt) {
  const ScreenLayout x11{kSideBySide, 0, true};
  const PlaceCase cases[] = {
      {"on the right monitor, as saved", at(2200, 150, 1000, 640), x11, at(2200, 150, 1000, 640)},
      {"fitted into the right monitor, not the primary", at(3300, 500, 1000, 640, true), x11,
       at(2840, 440, 1000, 640, true)},
      {"the right monitor gone: into the primary", at(2200, 150, 1000, 640), {{{0, 0, 1920, 1040}}, 0, true},
       at(920, 150, 1000, 640)},
      {"saved without a position: none invented", sized(2500, 1200), x11, sized(1920, 1040)},
      {"on Wayland a saved position is not applied", at(2200, 150, 1000, 640, true), {kSideBySide, 0, false},
       sized(1000, 640, true)},
      {"on Wayland without work areas: minimum size only", sized(400, 300), {{}, std::nullopt, false},
       sized(kMinWidth, kMinHeight)},
  };
  for (const PlaceCase& c : cases) {
    EXPECT_EQ(placeFrame(c.saved, c.screen, kMinWidth, kMinHeight), c.expected) << c.what;
  }
}

}  // namespace
}  // namespace lumvex
