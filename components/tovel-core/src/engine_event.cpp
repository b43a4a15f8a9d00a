/*
 * Serialises engine events, and the records they carry, to JSON objects. The overload for
 * EngineEvent visits the variant, writes a "type" string that names the alternative, and calls the
 * other overloads for nested task, settings, module and session data. Optional members that are
 * empty are left out of the object rather than written as null, so a reader must treat a lacking
 * key as "not set".
 */
#include "tovel/core/engine_event.h"

#include <charconv>
#include <cstdlib>

namespace tovel {

namespace {

// The switch has no default, so a compiler with switch warnings can point out an enumerator
// without a name; the return after it serves only values outside the enum.
const char* kind_name(TaskKind k) {
  switch (k) {
    case TaskKind::KnowledgeIndex: return "knowledgeIndex";
    case TaskKind::Import: return "import";
    case TaskKind::ArtistVaultScan: return "artistVaultScan";
    case TaskKind::ArtistVaultHydrate: return "artistVaultHydrate";
    case TaskKind::PluginInstall: return "pluginInstall";
  }
  return "import";
}

const char* state_name(TaskState s) {
  switch (s) {
    case TaskState::Running: return "running";
    case TaskState::Done: return "done";
    case TaskState::Failed: return "failed";
  }
  return "running";
}

// A single-precision fraction written with its own shortest digits (0.1, not
// 0.10000000149011612).
Json float_json(float f) {
  char buf[32];
  // Going through text picks the double nearest to the short decimal digits rather than the
  // widened float. to_chars writes no terminator, and strtod needs one, hence the line that
  // follows.
  auto r = std::to_chars(buf, buf + sizeof buf, f);
  *r.ptr = '\0';
  return std::strtod(buf, nullptr);
}

}  // namespace

Json to_json(const TaskProgress& t) {
  Json j = Json::object();
  j["id"] = t.id;
  j["kind"] = kind_name(t.kind);
  j["label"] = t.label;
  if (t.fraction) j["fraction"] = float_json(*t.fraction);
  j["state"] = state_name(t.state);
  if (t.error) j["error"] = *t.error;
  return j;
}

Json to_json(const SettingsView& v) {
  Json j = Json::object();
  if (v.launchAtLogin) j["launchAtLogin"] = *v.launchAtLogin;
  if (v.serverUrl) j["serverUrl"] = *v.serverUrl;
  return j;
}

Json to_json(const ModulesState& m) {
  Json j = Json::object();
  j["active"] = m.active;
  j["source"] = m.source;
  if (m.catalogRevision) j["catalogRevision"] = *m.catalogRevision;
  j["updatedAt"] = m.updatedAt;
  return j;
}

Json to_json(const CloudSessionInfo& c) {
  Json j = Json::object();
  j["signedIn"] = c.signedIn;
  if (c.email) j["email"] = *c.email;
  if (c.userId) j["userId"] = *c.userId;
  return j;
}

Json to_json(const EngineEvent& e) {
  Json j = Json::object();
  std::visit(
      [&j](const auto& v) {
        using T = std::decay_t<decltype(v)>;
        // Only the matching branch is compiled for each type, which is what lets the branches use
        // members the other types lack. A new alternative needs a branch of its own: without one
        // it still compiles and comes out as an empty object with no "type".
        if constexpr (std::is_same_v<T, ev::Error>) {
          j["type"] = "error";
          j["message"] = v.message;
          if (v.code) j["code"] = std::string(wire_name(*v.code));
          if (v.domain) j["domain"] = *v.domain;
        } else if constexpr (std::is_same_v<T, ev::StoreChanged>) {
          j["type"] = "storeChanged";
          // Any store other than Knowledge is written as "artistVault", so a further StoreName
          // value needs its own case here.
          j["store"] = v.store == ev::StoreName::Knowledge ? "knowledge" : "artistVault";
          j["revision"] = v.revision;
        } else if constexpr (std::is_same_v<T, ev::SettingsChanged>) {
          j["type"] = "settingsChanged";
          j["settings"] = to_json(v.settings);
        } else if constexpr (std::is_same_v<T, ev::TaskProgressEvent>) {
          j["type"] = "taskProgress";
          j["task"] = to_json(v.task);
        } else if constexpr (std::is_same_v<T, ev::OpenSurface>) {
          j["type"] = "openSurface";
          j["surface"] = v.surface;
        } else if constexpr (std::is_same_v<T, ev::ModulesChanged>) {
          j["type"] = "modulesChanged";
          j["state"] = to_json(v.state);
        } else if constexpr (std::is_same_v<T, ev::PluginsChanged>) {
          j["type"] = "pluginsChanged";
        } else if constexpr (std::is_same_v<T, ev::PluginEvent>) {
          j["type"] = "pluginEvent";
          j["pluginId"] = v.pluginId;
          j["payload"] = v.payload;
        } else if constexpr (std::is_same_v<T, ev::AppBridgeRequest>) {
          j["type"] = "appBridgeRequest";
          j["requestId"] = v.requestId;
          j["op"] = v.op;
          j["payload"] = v.payload;
        } else if constexpr (std::is_same_v<T, ev::CloudSessionChanged>) {
          j["type"] = "cloudSessionChanged";
          j["session"] = to_json(v.session);
        }
      },
      e);
  return j;
}

}  // namespace tovel
