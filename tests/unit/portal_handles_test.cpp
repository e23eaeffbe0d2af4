#include "desktop/PortalHandles.hpp"

#include <gtest/gtest.h>

namespace lumvex::portal {
namespace {

TEST(PortalHandles, PathsFollowTheCallersUniqueNameAndToken) {
  EXPECT_EQ(requestPath(":1.42", "lumvex1_create"), "/org/freedesktop/portal/desktop/request/1_42/lumvex1_create");
  EXPECT_EQ(sessionPath(":1.42", "lumvex1_session"), "/org/freedesktop/portal/desktop/session/1_42/lumvex1_session");
  // Every dot of a longer unique name becomes an underscore.
  EXPECT_EQ(requestPath(":12.3.4", "t"), "/org/freedesktop/portal/desktop/request/12_3_4/t");
}

// The portal's answers as GVariant text; only a "shortcuts" list naming the shortcut binds it.
TEST(PortalHandles, AShortcutCountsAsListedOnlyWhenTheAnswerNamesIt) {
  struct Case {
    const char* results;
    std::optional<std::string> trigger;
  };
  const Case cases[] = {
      {"@a{sv} {'shortcuts': <[('focus-search', {'trigger_description': <'Ctrl+Alt+Space'>})]>}", "Ctrl+Alt+Space"},
      {"@a{sv} {'shortcuts': <[('other', @a{sv} {}), ('focus-search', @a{sv} {})]>}", ""},
      {"@a{sv} {'shortcuts': <@a(sa{sv}) []>}", std::nullopt},
      {"@a{sv} {'shortcuts': <[('other', {'trigger_description': <'F1'>})]>}", std::nullopt},
      {"@a{sv} {}", std::nullopt},
      {"@a{sv} {'shortcuts': <'focus-search'>}", std::nullopt},
      {"@as ['focus-search']", std::nullopt},
  };
  for (const auto& c : cases) {
    GVariant* results = g_variant_ref_sink(g_variant_parse(nullptr, c.results, nullptr, nullptr, nullptr));
    ASSERT_NE(results, nullptr) << c.results;
    EXPECT_EQ(listedTrigger(results, "focus-search"), c.trigger) << c.results;
    g_variant_unref(results);
  }
  EXPECT_EQ(listedTrigger(nullptr, "focus-search"), std::nullopt);
}

}  // namespace
}  // namespace lumvex::portal
