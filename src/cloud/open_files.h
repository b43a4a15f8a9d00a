#pragma once
// The open-files cache in the data directory: partial downloads ("parts"),
// files downloaded to be opened (one folder per content hash) with their
// ".tovel-verified" markers, and the purge of old entries at start.
#include <chrono>
#include <filesystem>
#include <optional>
#include <string>

namespace tovel {

// Three lines: the file's name, its size, and its modification time as
// "{seconds}.{nanoseconds, nine digits}" (no line feed at the end); nullopt
// when the file (links followed) cannot be inspected.
std::optional<std::string> file_fingerprint(const std::filesystem::path& path);

inline constexpr std::chrono::seconds kOpenFilesMaxAge{86400};

// Removes, below `dir`, every entry modified more than 86400 s before `now`
// and every folder left empty; `dir` itself stays. Links are never followed:
// a link is an entry like a file (removing it leaves its target alone), and
// only real folders are entered. Every error is ignored.
void purge_open_files(const std::filesystem::path& dir, std::chrono::system_clock::time_point now);

// The purge of the data directory's "open-files" on a thread of its own.
void start_open_files_purge();

}  // namespace tovel
