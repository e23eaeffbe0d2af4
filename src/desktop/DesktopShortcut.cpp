#include "desktop/DesktopShortcut.hpp"

#include <array>
#include <vector>

#include "desktop/HotKeyService.hpp"
#include "desktop/GlobalShortcutsPortal.hpp"

namespace lumvex {
namespace {

using namespace desktopshortcut;

using SchemaPtr = std::unique_ptr<GSettingsSchema, GRelease<g_settings_schema_unref>>;
using StrvPtr = std::unique_ptr<gchar*, GRelease<g_strfreev>>;

constexpr std::array kEntryKeys{"name", "binding", "command"};

std::vector<std::string> readList(GSettings* settings) {
  const StrvPtr values(g_settings_get_strv(settings, kListKey));
  std::vector<std::string> paths;
  for (gchar** value = values.get(); value && *value; ++value) paths.emplace_back(*value);
  return paths;
}

bool writeList(GSettings* settings, const std::vector<std::string>& paths) {
  std::vector<const char*> values;
  values.reserve(paths.size() + 1);
  for (const auto& path : paths) values.push_back(path.c_str());
  values.push_back(nullptr);
  return g_settings_set_strv(settings, kListKey, values.data()) != FALSE;
}

}  // namespace

std::unique_ptr<DesktopShortcut> DesktopShortcut::find(GSettingsSchemaSource* schemas, GSettingsBackend* backend) {
  if (!schemas) return nullptr;
  const SchemaPtr listSchema(g_settings_schema_source_lookup(schemas, kListSchema, TRUE));
  const SchemaPtr entrySchema(g_settings_schema_source_lookup(schemas, kEntrySchema, TRUE));
  // Both as this code knows them: a schema without one of the keys would abort in GSettings.
  if (!listSchema || !entrySchema || !g_settings_schema_has_key(listSchema.get(), kListKey)) return nullptr;
  for (const char* key : kEntryKeys) {
    if (!g_settings_schema_has_key(entrySchema.get(), key)) return nullptr;
  }
  auto list = adoptGObject(g_settings_new_full(listSchema.get(), backend, nullptr));
  auto entry = adoptGObject(g_settings_new_full(entrySchema.get(), backend, kEntryPath));
  return std::unique_ptr<DesktopShortcut>(new DesktopShortcut(std::move(list), std::move(entry)));
}

std::unique_ptr<DesktopShortcut> DesktopShortcut::findInstalled() {
  return find(g_settings_schema_source_get_default());
}

DesktopShortcut::DesktopShortcut(GObjectPtr<GSettings> list, GObjectPtr<GSettings> entry)
    : list_(std::move(list)), entry_(std::move(entry)) {}

DesktopShortcut::~DesktopShortcut() = default;

bool DesktopShortcut::add(const std::string& command) {
  // The entry first: the plugin reads it as soon as the list names it.
  const bool written = g_settings_set_string(entry_.get(), "name", globalshortcuts::kDescription) &&
                       g_settings_set_string(entry_.get(), "binding", kBinding) &&
                       g_settings_set_string(entry_.get(), "command", command.c_str());
  if (!written) return false;
  const auto paths = readList(list_.get());
  const auto listed = withShortcutPath(paths, kEntryPath);
  return listed == paths || writeList(list_.get(), listed);
}

void DesktopShortcut::remove() {
  const auto paths = readList(list_.get());
  if (const auto left = withoutShortcutPath(paths, kEntryPath); left != paths) writeList(list_.get(), left);
  for (const char* key : kEntryKeys) {
    if (const GVariantPtr value(g_settings_get_user_value(entry_.get(), key)); value) {
      g_settings_reset(entry_.get(), key);
    }
  }
}

void DesktopShortcut::flush() { g_settings_sync(); }

}  // namespace lumvex
