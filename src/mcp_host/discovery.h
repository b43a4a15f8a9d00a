#pragma once
// The agent discovery file "agent-mcp-discovery.json", shared by every
// running instance, and its lock file.
#include <sys/types.h>

#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <vector>

#include "tovel/core/json.h"

namespace tovel {

struct DiscoveryDoc {
  std::uint64_t version = 0;
  std::vector<Json> entries;  // each an object with at least "pid"
};

// A missing, unreadable or unparsable file reads as version 0 with no entries.
DiscoveryDoc read_discovery_doc(const std::filesystem::path& path);
// Written through a temporary file and a rename, readable by the user only.
std::expected<void, std::string> write_discovery_doc(const std::filesystem::path& path, const DiscoveryDoc& doc);

// The exclusive lock file beside a JSON file (same path, extension "lock").
std::filesystem::path lock_path_for(const std::filesystem::path& path);
std::expected<void, std::string> acquire_file_lock(const std::filesystem::path& path);
void release_file_lock(const std::filesystem::path& path);

// Drops the entries of processes that are gone and of `pid`, under the lock.
std::expected<void, std::string> prune_discovery_entries(const std::filesystem::path& path, pid_t pid);
// prune_discovery_entries on this data directory's file for this process; failures ignored.
void forget_own_discovery_entry();

}  // namespace tovel
