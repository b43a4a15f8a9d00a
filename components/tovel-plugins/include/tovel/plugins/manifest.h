#pragma once
// A chip's "manifest.json": the typed record, the smaller record the
// installer checks first, the version rule, and the loader of one version
// folder that says whether the chip can be used.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "tovel/core/json.h"

namespace tovel::plugins {

inline constexpr std::string_view kEngineApiVersion = "0.28.0";

struct PluginEntry {
  std::string ui;
  std::optional<std::string> wasm;
};

struct PluginWasm {
  std::vector<std::string> exports;
  std::vector<std::string> capabilities;
  std::optional<std::uint64_t> timeoutMs;
  std::optional<std::uint32_t> memoryMaxMb;  // mebibytes
};

struct FsRootDecl {
  std::string alias;
  std::optional<std::string> prompt;
};

struct StorageDecl {
  std::string server;
  bool required = false;
};

struct McpActionDecl {
  std::string id;
  std::string description;
  bool destructive = false;
  std::optional<Json> params;
};

struct NotifyDecl {
  std::vector<std::string> scopes;
};

struct BusDecl {
  std::vector<std::string> serves;
  std::vector<std::string> topics;
};

struct CapsDecl {
  std::vector<std::string> grants;
  std::vector<FsRootDecl> fsRoots;
  std::optional<NotifyDecl> notify;
  std::optional<BusDecl> bus;
  std::vector<McpActionDecl> mcpExport;
  std::optional<StorageDecl> storage;
};

struct PluginEngineDeps {
  std::vector<std::string> stores;
  std::vector<std::string> commands;
  std::vector<std::string> runtimes;
};

struct PluginManifest {
  std::uint32_t schemaVersion = 0;
  std::string id;
  std::string version;
  std::string engineApiRange;
  PluginEntry entry;
  PluginEngineDeps engine;
  std::optional<PluginWasm> wasm;
  std::optional<CapsDecl> capabilities;
};

// Reads the typed manifest; the error is the reader's message ("missing
// field `id`", "invalid type: ...").
std::expected<PluginManifest, std::string> manifest_from_json(const Json& v);

struct StagedManifest {
  std::uint32_t schemaVersion = 0;
  std::string id;
  std::string version;
  std::string ui;
};
std::expected<StagedManifest, std::string> staged_manifest_from_json(const Json& v);

struct Version {
  std::uint64_t major = 0, minor = 0, patch = 0;
  auto operator<=>(const Version&) const = default;
};
// "1.2.3-beta" reads as 1.2.3, "1" as 1.0.0; anything else that is not runs
// of digits gives none.
std::optional<Version> parse_version(std::string_view text);
// The range names the lowest engine interface the chip needs within one major.
bool engine_api_compatible(std::string_view range);

// A relative path without "..", naming an existing regular file (links
// followed) below `folder`.
bool is_file_in_package(const std::filesystem::path& folder, std::string_view rel);

struct LoadOk {
  PluginManifest manifest;
  Json document;
};
struct LoadIncompatible {
  std::string reason;
  PluginManifest manifest;
  Json document;
};
struct LoadCorrupt {
  std::string reason;
};
using LoadOutcome = std::variant<LoadOk, LoadIncompatible, LoadCorrupt>;

LoadOutcome load_plugin_dir(const std::filesystem::path& folder, std::string_view expected_id);

// Every capability the manifest grants: the raw lists plus what its notify
// scopes, served methods, published topics and exported actions imply.
std::set<std::string> granted_capabilities(const PluginManifest& m);
bool plugin_serves(const PluginManifest& m, std::string_view method);
// Host patterns for the runtime's HTTP facility: entries of the wasm
// section's capabilities that begin with "http:" (the rest after the prefix);
// nullopt when there is none.
std::optional<std::vector<std::string>> allowed_hosts(const PluginManifest& m);

}  // namespace tovel::plugins
