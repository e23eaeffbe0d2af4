#include "shell/FrameStore.hpp"

#include <fcntl.h>
#include <glib.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <climits>
#include <fstream>
#include <functional>
#include <future>
#include <iterator>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "TempDir.hpp"
#include "common/UniqueFd.hpp"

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
using namespace std::chrono_literals;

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

TEST_F(FrameFile, TheZoomLevelIsKeptBesideTheFrameAndAnOlderFileStillLoads) {
  // A file written before there was a zoom level: its frame loads, and it has no zoom level.
  write("[LumvexMain]\nx=120\ny=80\nwidth=1400\nheight=900\nmaximized=false\n");
  EXPECT_EQ(loadZoomLevel(file_), std::nullopt);
  ASSERT_EQ(loadFrame(file_), at(120, 80, 1400, 900));

  // Saving either keeps the other.
  ASSERT_TRUE(saveZoomLevel(file_, 1.25));
  EXPECT_EQ(loadZoomLevel(file_), 1.25);
  EXPECT_EQ(loadFrame(file_), at(120, 80, 1400, 900));
  ASSERT_TRUE(saveFrame(file_, sized(1000, 700, true)));
  EXPECT_EQ(loadZoomLevel(file_), 1.25);
  ASSERT_TRUE(saveZoomLevel(file_, 0.9));
  EXPECT_EQ(loadZoomLevel(file_), 0.9);
  EXPECT_EQ(loadFrame(file_), sized(1000, 700, true));

  for (const char* damaged : {"[LumvexPage]\nzoom=big\n", "[LumvexPage]\nzoom=\n", "[LumvexPage]\n"}) {
    write(damaged);
    EXPECT_EQ(loadZoomLevel(file_), std::nullopt) << damaged;
  }
}

TEST_F(FrameFile, SaveCreatesTheFolderAndReportsFailure) {
  ASSERT_TRUE(saveFrame(file_, at(1, 2, 1000, 700)));
  EXPECT_EQ(loadFrame(file_), at(1, 2, 1000, 700));

  const fs::path blocked = temp_.path() / "a-file";
  std::ofstream(blocked) << "";
  EXPECT_FALSE(saveFrame(blocked / "window-state.ini", at(1, 2, 1000, 700)));
}

TEST_F(FrameFile, AFileUpToTheSizeBoundIsReadAndALargerOneIsNot) {
  const std::string frame = "[LumvexMain]\nwidth=1000\nheight=700\n";
  const std::string atBound = "#" + std::string(framestore::kMaxFileBytes - frame.size() - 2, 'p') + "\n" + frame;
  ASSERT_EQ(atBound.size(), framestore::kMaxFileBytes);
  write(atBound);
  EXPECT_EQ(loadFrame(file_), sized(1000, 700));
  write("#" + atBound);
  EXPECT_EQ(loadFrame(file_), std::nullopt);
}

// Runs `call` on a thread of its own. A call that blocks shows up as one that has not returned
// within a deadline; it is then released by opening the FIFO at `path` for writing (which ends an
// open for reading that waits on it), and nothing is returned.
template <typename T>
std::optional<T> unlessBlocked(const std::function<T()>& call, const fs::path& path) {
  auto result = std::async(std::launch::async, call);
  if (result.wait_for(5s) == std::future_status::ready) return result.get();
  while (result.wait_for(50ms) != std::future_status::ready) {
    lumvex::UniqueFd writer(::open(path.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC));
  }
  return std::nullopt;
}

std::vector<std::string> namesIn(const fs::path& folder) {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(folder)) names.push_back(entry.path().filename().string());
  return names;
}

std::string contentsOf(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Anything but a small regular file at the frame's path is no saved frame, at once: a FIFO would
// hold a plain open until someone writes to it. Saving neither waits on such a path nor writes
// through it: links and their targets, FIFOs and folders stay as they are, as the server log
// leaves them. A regular file too large to be ours is damage, and a save replaces it.
TEST_F(FrameFile, SpecialFilesAreNoSavedFrameAndAreNeitherWaitedOnNorWrittenThrough) {
  const fs::path folder = file_.parent_path();
  const fs::path elsewhere = temp_.path() / "elsewhere";
  fs::create_directories(folder);
  fs::create_directories(elsewhere);
  const std::string otherFrame = "[LumvexMain]\nx=1\ny=2\nwidth=1000\nheight=700\n";
  std::ofstream(elsewhere / "frame.ini") << otherFrame;
  ASSERT_EQ(::mkfifo((elsewhere / "fifo").c_str(), 0600), 0);

  const struct {
    const char* name;
    std::function<void()> make;
    bool replacedBySave;
  } cases[] = {
      {"fifo", [&] { ASSERT_EQ(::mkfifo(file_.c_str(), 0600), 0); }, false},
      {"link to a fifo", [&] { fs::create_symlink(elsewhere / "fifo", file_); }, false},
      {"folder", [&] { fs::create_directory(file_); }, false},
      {"link to /dev/zero", [&] { fs::create_symlink("/dev/zero", file_); }, false},
      {"link to a frame file", [&] { fs::create_symlink(elsewhere / "frame.ini", file_); }, false},
      {"dangling link", [&] { fs::create_symlink(elsewhere / "missing", file_); }, false},
      {"file of 10 MB", [&] { fs::resize_file((std::ofstream(file_), file_), 10'000'000); }, true},
  };
  const WindowFrame saved = at(40, 30, 1100, 720);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(file_);
    c.make();
    const fs::file_type before = fs::symlink_status(file_).type();
    const fs::path linkTarget = before == fs::file_type::symlink ? fs::read_symlink(file_) : fs::path();

    if (const auto loaded = unlessBlocked<std::optional<WindowFrame>>([&] { return loadFrame(file_); }, file_)) {
      EXPECT_EQ(*loaded, std::nullopt);
    } else {
      ADD_FAILURE() << "loading blocked";
    }

    const auto written = unlessBlocked<bool>([&] { return saveFrame(file_, saved); }, file_);
    if (!written) {
      ADD_FAILURE() << "saving blocked";
      continue;
    }
    EXPECT_EQ(*written, c.replacedBySave);
    if (c.replacedBySave) {
      EXPECT_EQ(fs::symlink_status(file_).type(), fs::file_type::regular);
      EXPECT_EQ(loadFrame(file_), saved);
    } else {
      EXPECT_EQ(fs::symlink_status(file_).type(), before) << "the path was replaced";
      if (fs::is_symlink(file_)) {
        EXPECT_EQ(fs::read_symlink(file_), linkTarget);
      }
      if (before == fs::file_type::directory) {
        EXPECT_TRUE(fs::is_empty(file_));
      }
    }
    EXPECT_EQ(namesIn(folder), std::vector<std::string>{framestore::kFileName}) << "a file was left beside it";
  }
  EXPECT_EQ(fs::symlink_status(elsewhere / "fifo").type(), fs::file_type::fifo);
  EXPECT_EQ(contentsOf(elsewhere / "frame.ini"), otherFrame);
  EXPECT_FALSE(fs::exists(fs::symlink_status(elsewhere / "missing")));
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
      // A work area smaller than the minimum size: the minimum gives way, per axis, and the
      // window fills the area (1024 x 600 with a 48-px panel at the bottom; one at the top).
      {at(50, 50, 1000, 700), {0, 0, 800, 500}, at(0, 0, 800, 500)},
      {at(0, 0, 1360, 880), {0, 0, 1024, 552}, at(0, 0, 1024, 552)},
      {at(200, 100, 400, 300), {0, 0, 1024, 552}, at(124, 0, kMinWidth, 552)},
      {at(10, 0, 1000, 560), {0, 48, 1024, 552}, at(10, 48, 1000, 552)},
      {at(0, 300, 700, 700), {0, 0, 1920, 500}, at(0, 0, kMinWidth, 500)},
      {sized(5000, 5000), {0, 0, 800, 500}, sized(800, 500)},
      // No position: only the size is fitted.
      {sized(5000, 300), screen, sized(1920, kMinHeight)},
      // An unknown work area imposes only the minimum size.
      {at(-5000, 9000, 400, 4000), {}, at(-5000, 9000, kMinWidth, 4000)},
  };
  for (const FitCase& c : cases) {
    EXPECT_EQ(fitFrame(c.frame, kMinWidth, kMinHeight, c.area), c.expected);
  }
}

TEST(MinimumSizeIn, GivesWayToAWorkAreaSmallerThanTheMinimumOnEachAxis) {
  const struct {
    WorkArea area;
    FrameSize expected;
  } cases[] = {
      {{0, 0, 1920, 1080}, {kMinWidth, kMinHeight}},
      {{0, 0, kMinWidth, kMinHeight}, {kMinWidth, kMinHeight}},
      {{0, 0, 1024, 552}, {kMinWidth, 552}},
      {{1920, 48, 1024, 552}, {kMinWidth, 552}},
      {{0, 0, 800, 1200}, {800, kMinHeight}},
      {{0, 0, 640, 400}, {640, 400}},
      // An unknown work area (no size, or a size along only one axis) changes nothing.
      {{}, {kMinWidth, kMinHeight}},
      {{0, 0, 640, 0}, {kMinWidth, kMinHeight}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(minimumSizeIn(kMinWidth, kMinHeight, c.area), c.expected)
        << c.area.width << "x" << c.area.height;
  }
}

struct RefitCase {
  const char* what;
  WindowFrame current;
  bool normalState;
  WorkArea area;
  std::optional<WindowFrame> expected;
};

TEST(RefitFrame, FitsANormalWindowThatNoLongerFitsAndLeavesTheRestToTheDesktop) {
  const WorkArea small{0, 0, 1024, 552};
  const RefitCase cases[] = {
      {"a panel appeared under the window's bottom edge", at(0, 0, 1024, 560), true, small, at(0, 0, 1024, 552)},
      {"the monitor shrank under a large window", at(300, 200, 1360, 880), true, small, at(0, 0, 1024, 552)},
      {"it fits: left where the user put it", at(40, 0, 950, 552), true, small, std::nullopt},
      {"maximised: the desktop fits it", at(0, 0, 1024, 560, true), false, small, std::nullopt},
      {"full screen: the desktop fits it", at(0, 0, 1024, 600), false, small, std::nullopt},
      {"the panel went away: back to the full minimum", at(0, 0, 1024, 552), true, {0, 0, 1024, 600},
       at(0, 0, 1024, kMinHeight)},
      {"without a position only the size", sized(1024, 600), true, small, sized(1024, 552)},
      {"no size yet", at(0, 0, 0, 0), true, small, std::nullopt},
      {"unknown work area, window at its minimum", at(0, 0, kMinWidth, kMinHeight), true, {}, std::nullopt},
  };
  for (const RefitCase& c : cases) {
    EXPECT_EQ(refitFrame(c.current, c.normalState, kMinWidth, kMinHeight, c.area), c.expected) << c.what;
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
      {"from a big monitor onto a small screen with a panel", at(300, 200, 1360, 880, true),
       {{{0, 0, 1024, 552}}, 0, true}, at(0, 0, 1024, 552, true)},
  };
  for (const PlaceCase& c : cases) {
    EXPECT_EQ(placeFrame(c.saved, c.screen, kMinWidth, kMinHeight), c.expected) << c.what;
  }
}

}  // namespace
}  // namespace lumvex
