/*
 * Pins the JSON of the engine events in one table, where a pair holds an event and the exact text
 * to_json must give. The type member comes first and the others follow in a fixed order, since
 * whole strings are compared. Unset optionals must vanish rather than appear as null.
 */
#include <gtest/gtest.h>

#include "tovel/core/engine_event.h"

using namespace tovel;

TEST(EngineEvent, SerialisesEachVariantWithItsOptionalMembersLeftOut) {
  // An unset optional and a JSON null differ: the first task has no fraction or error member,
  // while the request with a nullptr payload still writes "payload":null. The fraction 0.1f must
  // come out as 0.1, not as 0.10000000149011612, the longer decimal that widening it to double
  // would give.
  const std::pair<EngineEvent, const char*> cases[] = {
      {ev::PluginsChanged{}, R"({"type":"pluginsChanged"})"},
      {ev::TaskProgressEvent{{"ingest:ing-1", TaskKind::Import, "Uploading", std::nullopt, TaskState::Running,
                              std::nullopt}},
       R"({"type":"taskProgress","task":{"id":"ingest:ing-1","kind":"import","label":"Uploading","state":"running"}})"},
      {ev::TaskProgressEvent{{"p", TaskKind::PluginInstall, "l", 0.1f, TaskState::Failed, "boom"}},
       R"({"type":"taskProgress","task":{"id":"p","kind":"pluginInstall","label":"l","fraction":0.1,"state":"failed","error":"boom"}})"},
      {ev::Error{"bad", std::nullopt, std::nullopt}, R"({"type":"error","message":"bad"})"},
      {ev::Error{"bad", ApiErrorCode::PermissionDenied, "caps"},
       R"({"type":"error","message":"bad","code":"permissionDenied","domain":"caps"})"},
      {ev::StoreChanged{ev::StoreName::ArtistVault, 3}, R"({"type":"storeChanged","store":"artistVault","revision":3})"},
      {ev::StoreChanged{ev::StoreName::Knowledge, 1}, R"({"type":"storeChanged","store":"knowledge","revision":1})"},
      {ev::SettingsChanged{{std::nullopt, "http://s:8787"}},
       R"({"type":"settingsChanged","settings":{"serverUrl":"http://s:8787"}})"},
      {ev::ModulesChanged{{{"graph"}, "local", std::nullopt, 5}},
       R"({"type":"modulesChanged","state":{"active":["graph"],"source":"local","updatedAt":5}})"},
      {ev::CloudSessionChanged{{false, std::nullopt, std::nullopt}},
       R"({"type":"cloudSessionChanged","session":{"signedIn":false}})"},
      {ev::PluginEvent{"chip.a", Json{{"k", 1}}}, R"({"type":"pluginEvent","pluginId":"chip.a","payload":{"k":1}})"},
      {ev::AppBridgeRequest{"r1", "open", nullptr},
       R"({"type":"appBridgeRequest","requestId":"r1","op":"open","payload":null})"},
      {ev::OpenSurface{"settings"}, R"({"type":"openSurface","surface":"settings"})"},
  };
  for (const auto& [event, want] : cases) EXPECT_EQ(to_json(event).dump(), want);
}
