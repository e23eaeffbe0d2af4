#include "desktop/KWinRaise.hpp"

#include <gtest/gtest.h>

namespace lumvex::kwinraise {
namespace {

TEST(KWinRaise, KWinsMajorVersionComesFromAKdeSessionOnly) {
  struct Case {
    const char* desktop;
    const char* version;
    int major;
  };
  const Case cases[] = {
      {"KDE", "6", 6},       {"KDE", "5", 5},  {"ubuntu:KDE", "6", 6}, {"KDE:other", "7", 7},
      {"GNOME", "6", 0},     {"XKDE", "6", 0}, {"", "6", 0},          {"KDE", "", 0},
      {"KDE", "6.3", 0},     {"KDE", "-6", 0}, {"KDE", "six", 0},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(kwinMajorVersion(c.desktop, c.version), c.major) << c.desktop << " / " << c.version;
  }
}

TEST(KWinRaise, TheScriptRunsOnlyAfterATokenlessPressThatLeftTheWindowBehindOnKWin6) {
  EXPECT_TRUE(useKWinScript(true, 6, false, false));
  EXPECT_TRUE(useKWinScript(true, 7, false, false));
  // A token came with the press, or our own was granted: the window is at the front already.
  EXPECT_FALSE(useKWinScript(true, 6, true, false));
  EXPECT_FALSE(useKWinScript(true, 6, false, true));
  // Plasma 5.27 keeps its behaviour; other desktops and X11 are not KWin 6's Wayland session.
  EXPECT_FALSE(useKWinScript(true, 5, false, false));
  EXPECT_FALSE(useKWinScript(true, 0, false, false));
  EXPECT_FALSE(useKWinScript(false, 6, false, false));
}

TEST(KWinRaise, TheScriptActivatesOnlyThisProcesssWindowOfTheApplication) {
  const std::string script = activationScript(4242, "org.lumvex.Lumvex");
  EXPECT_NE(script.find("workspace.windowList()"), std::string::npos) << script;
  EXPECT_NE(script.find("w.pid === 4242 && w.desktopFileName === \"org.lumvex.Lumvex\""), std::string::npos)
      << script;
  EXPECT_NE(script.find("workspace.activeWindow = w;"), std::string::npos) << script;
  // Whatever the id holds stays inside its string literal.
  const std::string odd = activationScript(1, "a\"b\\c\n");
  EXPECT_NE(odd.find(R"("a\"b\\c\n")"), std::string::npos) << odd;
}

}  // namespace
}  // namespace lumvex::kwinraise
