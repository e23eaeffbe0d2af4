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

// Register's errors as GDBus hands them over: a remote error's name is kept in its message.
TEST(PortalHandles, RegistrationOutcomeFollowsTheErrorThatThePortalOrTheBusAnswered) {
  struct Case {
    const char* remoteName;  // null: GLib's own error below
    GQuark domain;
    int code;
    Registration outcome;
  };
  const Case cases[] = {
      {"org.freedesktop.DBus.Error.UnknownMethod", 0, 0, Registration::NotOffered},
      {"org.freedesktop.DBus.Error.UnknownInterface", 0, 0, Registration::NotOffered},
      {"org.freedesktop.DBus.Error.UnknownObject", 0, 0, Registration::NotOffered},
      {"org.freedesktop.DBus.Error.ServiceUnknown", 0, 0, Registration::NotOffered},
      {"org.freedesktop.portal.Error.InvalidArgument", 0, 0, Registration::TooLate},
      {"org.freedesktop.portal.Error.Failed", 0, 0, Registration::Refused},
      {"org.freedesktop.DBus.Error.AccessDenied", 0, 0, Registration::Refused},
      {nullptr, G_IO_ERROR, G_IO_ERROR_TIMED_OUT, Registration::NoAnswer},
  };
  for (const auto& c : cases) {
    GError* error = c.remoteName ? g_dbus_error_new_for_dbus_error(c.remoteName, "the portal's words")
                                 : g_error_new_literal(c.domain, c.code, "timed out");
    EXPECT_EQ(registrationOutcome(error), c.outcome) << (c.remoteName ? c.remoteName : "timeout");
    EXPECT_FALSE(describe(registrationOutcome(error), error->message).empty());
    g_error_free(error);
  }
  EXPECT_EQ(registrationOutcome(nullptr), Registration::Registered);
}

}  // namespace
}  // namespace lumvex::portal
