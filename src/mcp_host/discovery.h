#pragma once
// The agent discovery file "agent-mcp-discovery.json", shared by every
// running instance (and the local-data wipe), and its lock file. Every change
// is one read-modify-write between acquire_file_lock and release_file_lock.
#include <sys/types.h>

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "tovel/core/json.h"

namespace tovel {

struct DiscoveryUser {
  std::string username;
  std::string displayName;
  std::optional<std::string> email;
};

struct DiscoveryEntry {
  std::uint32_t pid = 0;
  std::string buildType;
  std::string appVersion;
  std::uint16_t port = 0;
  std::string token;
  std::optional<DiscoveryUser> loggedInUser;
  std::string serverUrl;
  std::optional<std::string> session;
  std::optional<std::string> cloudUrl;
  std::string engineApi;
  std::uint64_t startedAt = 0;
};

struct DiscoveryDoc {
  std::uint32_t version = 0;
  std::vector<DiscoveryEntry> entries;  // oldest publication first
};

Json to_json(const DiscoveryEntry& e);
Json to_json(const DiscoveryDoc& d);
// The stored form's reader: both members of the document, the required
// members of each entry and user; other members are ignored.
std::expected<DiscoveryDoc, std::string> discovery_doc_from_json(const Json& v);

// A missing, unreadable or invalid file reads as version 0 with no entries.
DiscoveryDoc read_discovery_doc(const std::filesystem::path& path);
// Pretty JSON, written atomically and readable by the user only (the bits
// are set before the first byte is written).
std::expected<void, std::string> write_discovery_doc(const std::filesystem::path& path, const DiscoveryDoc& doc);

// The lock file beside a JSON file (same path, extension "lock").
std::filesystem::path lock_path_for(const std::filesystem::path& path);

// Holds the lock file until released; release_file_lock consumes it.
class FileLock {
 public:
  explicit FileLock(std::filesystem::path lock) : lock_(std::move(lock)) {}
  const std::filesystem::path& path() const { return lock_; }

 private:
  std::filesystem::path lock_;
};

// Takes the lock file beside `path` (50 attempts, 100 ms apart; a lock file
// older than 10 s is left by a crashed writer and is deleted at once).
std::expected<FileLock, std::string> acquire_file_lock(const std::filesystem::path& path);
void release_file_lock(FileLock lock);

// Whether a signal-0 probe reaches the process (a process of another user,
// which refuses the probe, counts as gone).
bool discovery_process_alive(std::uint32_t pid);

// Appends this instance's entry after dropping the entries of processes that
// are gone and earlier entries of this process.
std::expected<void, std::string> publish_discovery_entry(const std::filesystem::path& path, DiscoveryEntry entry);
// Drops the entries of gone processes and this process's entry for `port`.
// Failures are silent.
void discovery_withdraw(const std::filesystem::path& path, std::uint16_t port);

// Drops the entries of processes that are gone and of `pid`, under the lock.
std::expected<void, std::string> prune_discovery_entries(const std::filesystem::path& path, pid_t pid);
// prune_discovery_entries on this data directory's file for this process; failures ignored.
void forget_own_discovery_entry();

}  // namespace tovel
