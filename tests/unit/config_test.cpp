#include <gtest/gtest.h>

#include <climits>
#include <cstdlib>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "TempDir.hpp"
#include "shell/Config.hpp"
#include "supervision/FailurePage.hpp"

namespace lumvex {
namespace {

namespace fs = std::filesystem;

struct PortCase {
  const char* text;
  std::optional<std::int64_t> expected;
};

TEST(ParseEnvPort, FollowsTheSignedDecimalRules) {
  const PortCase cases[] = {
      {"", std::nullopt},
      {"9000", 9000},
      {"+9000", 9000},
      {"09000", 9000},
      {"8777", 8777},
      {"-0", 0},
      {"-5", -5},
      {"0", 0},
      {"70000", 70000},
      {"9223372036854775807", INT64_MAX},
      {"-9223372036854775808", INT64_MIN},
      {"9223372036854775808", std::nullopt},
      {"-9223372036854775809", std::nullopt},
      {"99999999999999999999999", std::nullopt},
      {" 9000", std::nullopt},
      {"9000 ", std::nullopt},
      {"90 00", std::nullopt},
      {"9000a", std::nullopt},
      {"0x2000", std::nullopt},
      {"9000.0", std::nullopt},
      {"9,000", std::nullopt},
      {"9_000", std::nullopt},
      {"+", std::nullopt},
      {"-", std::nullopt},
      {"+-9000", std::nullopt},
      {"++9000", std::nullopt},
      {"9000-", std::nullopt},
      {"\xd9\xa9", std::nullopt},  // ARABIC-INDIC DIGIT NINE
      {"\xef\xbc\x99\xef\xbc\x90", std::nullopt},  // fullwidth digits
      {"\t9000", std::nullopt},
  };
  for (const auto& [text, expected] : cases) {
    EXPECT_EQ(parseEnvPort(text), expected) << "LUMVEX_PORT=\"" << text << "\"";
  }
  // An embedded NUL cannot come from the environment, but the parser must not stop at it.
  EXPECT_EQ(parseEnvPort(std::string_view("90\0" "00", 5)), std::nullopt);
}

class ConfigFixture : public ::testing::Test {
 protected:
  void SetUp() override { fs::create_directories(root_ / "bundle" / "share" / "lumvex"); }

  void writeInfo(const std::string& text) {
    std::ofstream(root_ / "bundle" / "share" / "lumvex" / "Info.json") << text;
  }
  Config resolve(Environment environment) { return resolveConfig(std::move(environment), root_ / "bundle", "/home/u"); }

  test::TempDir temp_{"lumvex-config"};
  const fs::path& root_ = temp_.path();
};

TEST_F(ConfigFixture, PortAndBasePort) {
  EXPECT_EQ(resolve({}).envPort, std::nullopt);
  EXPECT_EQ(resolve({}).basePort, 8777);
  EXPECT_EQ(resolve({{"LUMVEX_PORT", ""}}).basePort, 8777);
  EXPECT_EQ(resolve({{"LUMVEX_PORT", " 9000"}}).basePort, 8777);
  const Config set = resolve({{"LUMVEX_PORT", "8777"}});
  EXPECT_EQ(set.envPort, 8777);  // set, unlike an absent variable
  EXPECT_EQ(resolve({{"LUMVEX_PORT", "+09000"}}).basePort, 9000);
}

TEST_F(ConfigFixture, DataDirFromEnvironmentOrHome) {
  EXPECT_EQ(resolve({}).dataDir, fs::path("/home/u/.lumvex"));
  EXPECT_EQ(resolve({{"LUMVEX_DATA_DIR", ""}}).dataDir, fs::path("/home/u/.lumvex"));
  const fs::path absent = root_ / "not" / "yet";
  EXPECT_EQ(resolve({{"LUMVEX_DATA_DIR", absent.string()}}).dataDir, absent);
  EXPECT_FALSE(fs::exists(absent)) << "the data folder is not created at start";
  EXPECT_EQ(resolve({{"LUMVEX_DATA_DIR", "~/data"}}).dataDir, fs::current_path() / "~/data") << "no ~ expansion";
  EXPECT_EQ(resolve({{"LUMVEX_DATA_DIR", "rel/dir"}}).dataDir, fs::current_path() / "rel/dir");
}

TEST_F(ConfigFixture, AppVersionOnlyFromAStringValue) {
  const std::pair<const char*, const char*> cases[] = {
      {R"({"CFBundleShortVersionString": "2.1.0"})", "2.1.0"},
      {R"({"CFBundleShortVersionString": "1.0 β"})", "1.0 β"},
      {R"({"CFBundleShortVersionString": 2})", ""},
      {R"({"CFBundleShortVersionString": null})", ""},
      {R"({"CFBundleName": "Lumvex"})", ""},
      {R"(["CFBundleShortVersionString", "2.1.0"])", ""},
      {R"({"CFBundleShortVersionString": "2.1.0")", ""},  // truncated JSON
      {"", ""},
  };
  for (const auto& [info, expected] : cases) {
    writeInfo(info);
    EXPECT_EQ(resolve({}).appVersion, expected) << info;
  }
  fs::remove(root_ / "bundle" / "share" / "lumvex" / "Info.json");
  EXPECT_EQ(resolve({}).appVersion, "");
}

TEST(LaunchMode, OnlyAFirstHotKeyOptionMakesTheCommand) {
  struct Case {
    std::vector<const char*> argv;
    LaunchMode expected;
  };
  const Case cases[] = {
      {{"lumvex"}, LaunchMode::Shell},
      {{"lumvex", "--hot-key"}, LaunchMode::HotKeyCommand},
      {{"lumvex", "--hot-key", "ignored"}, LaunchMode::HotKeyCommand},
      {{"lumvex", "--hot-keys"}, LaunchMode::Shell},
      {{"lumvex", "--hot"}, LaunchMode::Shell},
      {{"lumvex", "file.txt", "--hot-key"}, LaunchMode::Shell},
      {{"lumvex", ""}, LaunchMode::Shell},
      {{}, LaunchMode::Shell},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(launchModeFor(static_cast<int>(c.argv.size()), c.argv.data()), c.expected)
        << (c.argv.size() > 1 ? c.argv[1] : "(none)");
  }
}

TEST(CommandLine, FirstArgumentDecidesBetweenLaunchPrintAndUsageError) {
  using enum CommandLineAction;
  struct Case {
    std::vector<const char*> argv;
    CommandLineAction expected;
  };
  const std::vector<Case> cases = {
      {{"lumvex"}, Launch},
      {{}, Launch},
      {{"lumvex", "--hot-key"}, Launch},
      {{"lumvex", "--version"}, PrintVersion},
      {{"lumvex", "--version", "--help"}, PrintVersion},
      {{"lumvex", "--help"}, PrintHelp},
      {{"lumvex", "-h"}, PrintHelp},
      {{"lumvex", "--help", "--bogus"}, PrintHelp},
      // Mistyped and unknown options, prefixes and case variants of known ones included.
      {{"lumvex", "--bogus"}, UsageError},
      {{"lumvex", "--hot-keys"}, UsageError},
      {{"lumvex", "--versio"}, UsageError},
      {{"lumvex", "--VERSION"}, UsageError},
      {{"lumvex", "--version=1"}, UsageError},
      {{"lumvex", "-v"}, UsageError},
      {{"lumvex", "-"}, Launch},
      {{"lumvex", "--"}, Launch},
      // Arguments that are not options are ignored, as is everything after the first one.
      {{"lumvex", "file.txt"}, Launch},
      {{"lumvex", ""}, Launch},
      {{"lumvex", "file.txt", "--bogus"}, Launch},
      {{"lumvex", "--hot-key", "--bogus"}, Launch},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(commandLineActionFor(static_cast<int>(c.argv.size()), c.argv.data()), c.expected)
        << (c.argv.size() > 1 ? c.argv[1] : "(none)");
  }
  EXPECT_EQ(exitStatusFor(PrintVersion), 0);
  EXPECT_EQ(exitStatusFor(PrintHelp), 0);
  EXPECT_EQ(exitStatusFor(UsageError), 2);
}

TEST(CommandLine, TextsNameTheVersionOptionsVariablesFilesAndWhereToReport) {
  EXPECT_EQ(versionText("1.0.0"), "Lumvex 1.0.0\n");
  const std::string usage = usageText("https://example.org");
  for (const char* part : {"--hot-key", "--version", "--help", "LUMVEX_PORT", "LUMVEX_DATA_DIR", "server.log",
                           "window-state.ini", "G_MESSAGES_DEBUG=Lumvex", "https://example.org"}) {
    EXPECT_NE(usage.find(part), std::string::npos) << part;
  }
}

TEST(StartLine, NamesVersionDisplaySystemDesktopWebKitDataFolderAndLog) {
  struct Case {
    Environment environment;
    const char* system;
  };
  const std::vector<Case> cases = {
      {{{"WAYLAND_DISPLAY", "wayland-0"}, {"DISPLAY", ":0"}}, "Wayland"},
      {{{"DISPLAY", ":1"}}, "X11"},
      {{{"WAYLAND_DISPLAY", "wayland-0"}, {"DISPLAY", ":0"}, {"GDK_BACKEND", "x11"}}, "X11"},
      {{{"DISPLAY", ":0"}, {"GDK_BACKEND", "wayland,x11"}}, "Wayland"},
      {{{"DISPLAY", ":0"}, {"GDK_BACKEND", "*"}}, "X11"},
      {{{"WAYLAND_DISPLAY", ""}, {"DISPLAY", ""}}, "no display"},
      {{}, "no display"},
  };
  for (const auto& c : cases) EXPECT_EQ(displaySystemFor(c.environment), c.system);

  Config config;
  config.appVersion = "1.0.0";
  config.dataDir = "/home/u/.lumvex";
  config.environment = {{"DISPLAY", ":0"}, {"XDG_CURRENT_DESKTOP", "KDE"}};
  EXPECT_EQ(startLine(config, "2.46.5"),
            "Lumvex 1.0.0 on X11, desktop KDE, WebKitGTK 2.46.5, data folder /home/u/.lumvex, log "
            "/home/u/.lumvex/server.log");
  config.appVersion.clear();
  config.environment.clear();
  EXPECT_EQ(startLine(config, "2.48.0"),
            "Lumvex (unknown version) on no display, desktop unknown, WebKitGTK 2.48.0, data folder "
            "/home/u/.lumvex, log /home/u/.lumvex/server.log");
}

TEST(FailurePage, NamesTheBasePortAndTheDefaultLogPath) {
  const std::string page = failurePageHtml(9123);
  EXPECT_EQ(page,
            "<style>html{background:#f6f5f4;color:#666}"
            "@media (prefers-color-scheme:dark){html{background:#242424;color:#aaa}}</style>"
            "<body style='font:15px -apple-system;padding:60px'><h2>Lumvex sa nepodarilo spustiť</h2>"
            "<p>Server sa nepodarilo spustiť na žiadnom porte od 9123. Podrobnosti sú v súbore "
            "~/.lumvex/server.log. Ak chýba python3, v Termináli spusti <code>python3 --version</code> a potvrď "
            "inštaláciu nástrojov.</p></body>");
}

}  // namespace
}  // namespace lumvex
