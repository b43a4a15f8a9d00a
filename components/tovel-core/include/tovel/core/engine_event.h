/*
 * Defines the events the engine reports as a closed set of plain structs, gathered in the
 * EngineEvent variant. The records at the top hold the state, and thin structs in ev wrap them so
 * that the alternative held says what happened. A sender fills one alternative and to_json turns
 * it into the payload.
 */
#pragma once
// The payload of "engine-event": one object tagged by "type".
#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "tovel/core/api_error.h"
#include "tovel/core/json.h"

namespace tovel {

inline constexpr const char* kEngineEventName = "engine-event";

enum class TaskKind { KnowledgeIndex, Import, ArtistVaultScan, ArtistVaultHydrate, PluginInstall };
enum class TaskState { Running, Done, Failed };

struct TaskProgress {
  std::string id;
  TaskKind kind = TaskKind::Import;
  std::string label;
  // An empty value differs from 0, which means known but not yet begun.
  std::optional<float> fraction;  // 0 to 1; left out when unknown
  TaskState state = TaskState::Running;
  std::optional<std::string> error;
};

struct SettingsView {
  // Three states: an empty optional keeps "no value" apart from an explicit false.
  std::optional<bool> launchAtLogin;
  std::optional<std::string> serverUrl;
};

struct ModulesState {
  std::vector<std::string> active;
  std::string source;
  std::optional<std::uint64_t> catalogRevision;
  std::uint64_t updatedAt = 0;
};

struct CloudSessionInfo {
  bool signedIn = false;
  std::optional<std::string> email;
  std::optional<std::string> userId;
};

namespace ev {
struct Error {
  std::string message;
  std::optional<ApiErrorCode> code;
  std::optional<std::string> domain;
};
enum class StoreName { Knowledge, ArtistVault };
// Neither member has a default initializer, so set both when building one.
struct StoreChanged {
  StoreName store;
  std::uint64_t revision;
};
struct SettingsChanged {
  SettingsView settings;
};
struct TaskProgressEvent {
  TaskProgress task;
};
struct OpenSurface {
  std::string surface;
};
struct ModulesChanged {
  ModulesState state;
};
// Carries no data; the alternative itself is the whole message.
struct PluginsChanged {};
struct PluginEvent {
  std::string pluginId;
  Json payload;
};
struct AppBridgeRequest {
  std::string requestId;
  std::string op;
  Json payload;
};
struct CloudSessionChanged {
  CloudSessionInfo session;
};
}  // namespace ev

using EngineEvent = std::variant<ev::Error, ev::StoreChanged, ev::SettingsChanged, ev::TaskProgressEvent,
                                 ev::OpenSurface, ev::ModulesChanged, ev::PluginsChanged, ev::PluginEvent,
                                 ev::AppBridgeRequest, ev::CloudSessionChanged>;

Json to_json(const TaskProgress& t);
Json to_json(const SettingsView& v);
Json to_json(const ModulesState& m);
Json to_json(const CloudSessionInfo& c);
// Any single ev struct also converts implicitly to EngineEvent, so it can be passed here directly.
Json to_json(const EngineEvent& e);

}  // namespace tovel
