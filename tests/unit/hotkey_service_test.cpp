/*
 * Tests how the way of binding the hot key is chosen, and how the GNOME custom shortcut is written
 * and taken away again. The first tests feed plain functions with tables of input: desktop names,
 * the choice of service, the list of shortcut paths and the quoting of the command line. The
 * fixture then compiles GSettings schemas into a temporary folder and pairs them with an in-memory
 * backend, and both go to DesktopShortcut::find. What add and remove write is read back through
 * separate GSettings objects on the same backend.
 */
#include "desktop/HotKeyService.hpp"

#define G_SETTINGS_ENABLE_BACKEND
#include <gio/gsettingsbackend.h>
#include <glib.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "desktop/DesktopShortcut.hpp"
#include "TempDir.hpp"

namespace lumvex {
namespace {

using hotkeyservice::DisplayKind;
using hotkeyservice::Service;

// The names are separated by colons, and one whole name has to equal GNOME, with case counting.
// "GNOME:" has an empty second name and still matches, while "XGNOME" and "GNOME-Flashback"
// contain the word and fail, so a substring search would not do.
TEST(HotKeyService, GnomeIsOneOfTheCurrentDesktopsNames) {
  for (const char* gnome : {"GNOME", "ubuntu:GNOME", "GNOME-Classic:GNOME", "GNOME:", "a:GNOME:b"}) {
    EXPECT_TRUE(hotkeyservice::isGnome(gnome)) << gnome;
  }
  for (const char* other : {"", "KDE", "sway", "gnome", "GNOME-Flashback", "XGNOME", "GNOMEX:KDE", ":", "Unity"}) {
    EXPECT_FALSE(hotkeyservice::isGnome(other)) << other;
  }
}

TEST(HotKeyService, ChoosesTheServiceFromTheDisplayTheDesktopAndThePortal) {
  struct Case {
    DisplayKind display;
    bool gnome, portalHasGlobalShortcuts, desktopShortcuts;
    Service expected;
  };
  // The last flag, desktopShortcuts, decides just where Wayland and gnome meet a portal without
  // global shortcuts: the two rows that differ in it alone give DesktopShortcut and Unavailable.
  const Case cases[] = {
      // X11 grabs, whatever the desktop.
      {DisplayKind::X11, true, false, true, Service::X11Grab},
      {DisplayKind::X11, false, true, false, Service::X11Grab},
      // Wayland outside GNOME: the portal, which may bind nothing (sway, Plasma 5.27 with a newer
      // portal); the user binds `lumvex --hot-key` there.
      {DisplayKind::Wayland, false, false, true, Service::Portal},
      // GNOME 48 and later have the portal; 43 to 47 have their custom shortcuts instead.
      {DisplayKind::Wayland, true, true, true, Service::Portal},
      {DisplayKind::Wayland, true, false, true, Service::DesktopShortcut},
      {DisplayKind::Wayland, true, false, false, Service::Unavailable},
      {DisplayKind::None, true, false, true, Service::Unavailable},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(hotkeyservice::choose(c.display, c.gnome, c.portalHasGlobalShortcuts, c.desktopShortcuts), c.expected)
        << static_cast<int>(c.display) << c.gnome << c.portalHasGlobalShortcuts << c.desktopShortcuts;
  }
  // Agrees with the table above: on Wayland with gnome the portal's answer changes the result,
  // while X11 gives X11Grab with either answer.
  EXPECT_TRUE(hotkeyservice::needsPortalProbe(DisplayKind::Wayland, true));
  EXPECT_FALSE(hotkeyservice::needsPortalProbe(DisplayKind::Wayland, false));
  EXPECT_FALSE(hotkeyservice::needsPortalProbe(DisplayKind::X11, true));
}

TEST(HotKeyService, TheShortcutListGainsAndLosesOnlyTheShellsEntry) {
  const std::string ours = desktopshortcut::kEntryPath;
  // The user's list is unsorted and holds one path twice, so sorting it or dropping duplicates
  // would show up in the comparisons below.
  const std::vector<std::string> users = {"/a/custom1/", "/a/custom0/", "/a/custom1/"};
  auto with = withShortcutPath(users, ours);
  EXPECT_EQ(with, (std::vector<std::string>{"/a/custom1/", "/a/custom0/", "/a/custom1/", ours}));
  // Adding a path that is already listed changes nothing, which keeps repeated calls from growing
  // the list.
  EXPECT_EQ(withShortcutPath(with, ours), with);
  EXPECT_EQ(withoutShortcutPath(with, ours), users);
  // Every copy goes, wherever it is; an empty list stays empty.
  EXPECT_EQ(withoutShortcutPath({ours, "/a/custom0/", ours}, ours), (std::vector<std::string>{"/a/custom0/"}));
  EXPECT_EQ(withoutShortcutPath({}, ours), std::vector<std::string>{});
}

// The command as GNOME runs it: its `%` codes expanded (an Exec line), then split as a shell would.
std::vector<std::string> runAs(const std::string& commandLine) {
  std::string expanded;
  for (std::size_t i = 0; i < commandLine.size(); ++i) {
    expanded += commandLine[i];
    // Skips the second `%` of a pair, so "100%%/bin" becomes "100%/bin" and "%%%%" becomes "%%". A
    // single `%` is copied as it stands.
    if (commandLine[i] == '%' && i + 1 < commandLine.size() && commandLine[i + 1] == '%') ++i;
  }
  // Stays null when the parse fails; the loop below then adds no words, and g_strfreev accepts
  // null.
  gchar** argv = nullptr;
  EXPECT_TRUE(g_shell_parse_argv(expanded.c_str(), nullptr, &argv, nullptr)) << expanded;
  std::vector<std::string> words;
  for (gchar** word = argv; word && *word; ++word) words.emplace_back(*word);
  g_strfreev(argv);
  return words;
}

TEST(HotKeyService, TheCommandLineRunsTheExecutableWithTheOption) {
  // The second path puts a space, both kinds of quotes, a dollar and a percent sign through the
  // quoting; the third holds `%u`, which must come back as text and not as an Exec field code.
  for (const char* executable : {"/usr/bin/lumvex", "/home/a b/it's \"here\"/$HOME/100%/bin/lumvex", "/x/%u/lumvex"}) {
    EXPECT_EQ(runAs(hotKeyCommandLine(executable)), (std::vector<std::string>{executable, "--hot-key"}))
        << hotKeyCommandLine(executable);
  }
}

// GNOME's two schemas as gnome-settings-daemon installs them (the keys the shell uses, and one
// other), compiled into a folder of their own; the settings kept in memory.
constexpr const char* kSchemas = R"(<schemalist>
  <schema id="org.gnome.settings-daemon.plugins.media-keys" path="/org/gnome/settings-daemon/plugins/media-keys/">
    <key name="custom-keybindings" type="as"><default>[]</default></key>
    <key name="calculator" type="as"><default>['']</default></key>
  </schema>
  <schema id="org.gnome.settings-daemon.plugins.media-keys.custom-keybinding">
    <key name="name" type="s"><default>''</default></key>
    <key name="binding" type="s"><default>''</default></key>
    <key name="command" type="s"><default>''</default></key>
  </schema>
</schemalist>
)";

// Each test gets a new fixture and so starts with empty settings. TearDown drops the fixture's
// references to the schema source and the backend before the destructor releases the GSettings
// objects; that order works because every GSettings holds references of its own.
class DesktopShortcutTest : public ::testing::Test {
 protected:
  void SetUp() override { compile(kSchemas); }

  // May be called again within a test: it overwrites the same XML file, so the new schemas replace
  // the earlier ones instead of joining them. The ASSERT macros return from the function, which is
  // why it has to be void.
  void compile(const std::string& xml) {
    ASSERT_TRUE(g_file_set_contents((dir_.path() / "test.gschema.xml").c_str(), xml.c_str(), -1, nullptr));
    const std::string command = "glib-compile-schemas " + dir_.path().string();
    gint status = -1;
    ASSERT_TRUE(g_spawn_command_line_sync(command.c_str(), nullptr, nullptr, &status, nullptr));
    ASSERT_EQ(status, 0);
    if (source_) g_settings_schema_source_unref(source_);
    // The null parent keeps lookups from falling through to the schemas installed on the machine,
    // so a test that expects a missing schema gives the same result on a GNOME desktop.
    source_ = g_settings_schema_source_new_from_directory(dir_.path().c_str(), nullptr, FALSE, nullptr);
    ASSERT_NE(source_, nullptr);
  }
  void TearDown() override {
    // source_ is still null when SetUp failed before the first source was made; TearDown runs even
    // then.
    if (source_) g_settings_schema_source_unref(source_);
    g_object_unref(backend_);
  }

  // The user's settings as another program sees them.
  GSettings* settings(const char* schemaId, const char* path = nullptr) {
    // The lookup returns a reference that is given up below, once the GSettings has taken its own.
    // A schema with a fixed path, such as the list's, takes a null path here; the entry's schema
    // has none and needs one from the caller.
    GSettingsSchema* schema = g_settings_schema_source_lookup(source_, schemaId, FALSE);
    GSettings* made = g_settings_new_full(schema, backend_, path);
    g_settings_schema_unref(schema);
    owned_.push_back(made);
    return made;
  }
  GSettings* list() { return settings(desktopshortcut::kListSchema); }
  GSettings* entry(const char* path = desktopshortcut::kEntryPath) { return settings(desktopshortcut::kEntrySchema, path); }

  std::vector<std::string> listed() {
    gchar** values = g_settings_get_strv(list(), desktopshortcut::kListKey);
    std::vector<std::string> paths(values, values + g_strv_length(values));
    g_strfreev(values);
    return paths;
  }
  std::string text(GSettings* settings, const char* key) {
    gchar* value = g_settings_get_string(settings, key);
    std::string copy = value;
    g_free(value);
    return copy;
  }
  // What the user's settings hold of the shell's entry, key by key: nothing when none is set.
  std::vector<std::string> entryKeysSet() {
    std::vector<std::string> set;
    for (const char* key : {"name", "binding", "command"}) {
      // Returns null for a key that was never set or was reset, where g_settings_get_string would
      // give the default ''. A key that was merely overwritten with an empty string therefore
      // still counts as set.
      if (GVariant* value = g_settings_get_user_value(entry(), key)) {
        set.emplace_back(key);
        g_variant_unref(value);
      }
    }
    return set;
  }
  void addUsersShortcut() {
    // g_settings_set_strv finds the end of the array by its null element.
    const char* users[] = {"/org/gnome/settings-daemon/plugins/media-keys/custom-keybindings/custom0/", nullptr};
    g_settings_set_strv(list(), desktopshortcut::kListKey, users);
    g_settings_set_string(entry(users[0]), "binding", "<Super>t");
    g_settings_set_string(entry(users[0]), "command", "terminal");
  }

  ~DesktopShortcutTest() override {
    for (GSettings* made : owned_) g_object_unref(made);
  }

  test::TempDir dir_;
  GSettingsSchemaSource* source_ = nullptr;
  GSettingsBackend* backend_ = g_memory_settings_backend_new();
  std::vector<GSettings*> owned_;
};

TEST_F(DesktopShortcutTest, AddedAfterTheUsersShortcutsAndRemovedWithNothingLeft) {
  addUsersShortcut();
  const auto users = listed();
  auto shortcut = DesktopShortcut::find(source_, backend_);
  ASSERT_NE(shortcut, nullptr);

  ASSERT_TRUE(shortcut->add("'/opt/lumvex/bin/lumvex' --hot-key"));
  ASSERT_TRUE(shortcut->add("'/opt/lumvex/bin/lumvex' --hot-key"));  // on twice: one entry
  // The expected list is the user's paths with the shell's own at the end, once, although add ran
  // twice.
  EXPECT_EQ(listed(), withShortcutPath(users, desktopshortcut::kEntryPath));
  EXPECT_EQ(text(entry(), "name"), "Zobraziť Lumvex a hľadať");
  EXPECT_EQ(text(entry(), "binding"), "<Control><Alt>space");
  EXPECT_EQ(text(entry(), "command"), "'/opt/lumvex/bin/lumvex' --hot-key");

  shortcut->remove();
  EXPECT_EQ(listed(), users);
  EXPECT_EQ(entryKeysSet(), std::vector<std::string>{});
  // The user's entry has the same schema and differs in its path alone, so this shows that the
  // removal kept to the shell's path.
  EXPECT_EQ(text(entry(users[0].c_str()), "command"), "terminal");
  EXPECT_EQ(text(entry(users[0].c_str()), "binding"), "<Super>t");
}

TEST_F(DesktopShortcutTest, AStaleEntryIsRemovedAndWithoutOneNothingIsWritten) {
  // Nothing there: the user's settings stay unwritten (the list keeps its default).
  ASSERT_NE(DesktopShortcut::find(source_, backend_), nullptr);
  DesktopShortcut::find(source_, backend_)->remove();
  // Asks for the user's value and not the effective one: an empty list written by remove would
  // read the same as the default, but would not be null here.
  GVariant* untouched = g_settings_get_user_value(list(), desktopshortcut::kListKey);
  EXPECT_EQ(untouched, nullptr);
  if (untouched) g_variant_unref(untouched);

  // An earlier run's entry, listed among the user's, and one whose keys were written but never
  // listed (a run that ended in between): both go, the user's shortcut stays.
  addUsersShortcut();
  const auto users = listed();
  DesktopShortcut::find(source_, backend_)->add("old --hot-key");
  // Replaces the list that add wrote, with the shell's path both before and after the user's. The
  // entry's three keys stay set from that add.
  const char* stale[] = {desktopshortcut::kEntryPath, users[0].c_str(), desktopshortcut::kEntryPath, nullptr};
  g_settings_set_strv(list(), desktopshortcut::kListKey, stale);
  DesktopShortcut::find(source_, backend_)->remove();
  EXPECT_EQ(listed(), users);
  EXPECT_EQ(entryKeysSet(), std::vector<std::string>{});

  // Here the path is not in the list, so remove has to reset the keys without relying on finding
  // it there.
  g_settings_set_string(entry(), "command", "old --hot-key");
  DesktopShortcut::find(source_, backend_)->remove();
  EXPECT_EQ(entryKeysSet(), std::vector<std::string>{});
  EXPECT_EQ(listed(), users);
}

TEST_F(DesktopShortcutTest, NotFoundWithoutGnomesSchemas) {
  // Neither of them, only the list, or a list schema without the key: nothing to write to.
  compile("<schemalist><schema id='org.example.other' path='/org/example/other/'/></schemalist>");
  EXPECT_EQ(DesktopShortcut::find(source_, backend_), nullptr);
  compile(R"(<schemalist><schema id="org.gnome.settings-daemon.plugins.media-keys" path="/m/">
    <key name="custom-keybindings" type="as"><default>[]</default></key></schema></schemalist>)");
  EXPECT_EQ(DesktopShortcut::find(source_, backend_), nullptr);
  // Both schemas exist this time, but the list's lacks custom-keybindings. GSettings aborts the
  // program when asked for a key that the schema does not have, so this must be found out
  // beforehand.
  compile(R"(<schemalist><schema id="org.gnome.settings-daemon.plugins.media-keys" path="/m/">
    <key name="other" type="as"><default>[]</default></key></schema>
    <schema id="org.gnome.settings-daemon.plugins.media-keys.custom-keybinding">
    <key name="name" type="s"><default>''</default></key><key name="binding" type="s"><default>''</default></key>
    <key name="command" type="s"><default>''</default></key></schema></schemalist>)");
  EXPECT_EQ(DesktopShortcut::find(source_, backend_), nullptr);
  // GLib's default schema source is null where no schemas are installed at all, so null has to be
  // accepted as well.
  EXPECT_EQ(DesktopShortcut::find(nullptr, backend_), nullptr);
}

}  // namespace
}  // namespace lumvex
