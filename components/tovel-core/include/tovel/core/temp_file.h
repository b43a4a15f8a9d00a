#pragma once
// Temporary siblings: the file a writer fills before renaming it into place.
// Folders we write into may be shared with other machines or other local
// users, so a temporary name must not be guessable, must never be opened
// through a link someone left there, and the file stays private until it is
// renamed. Names keep the form "{stem}.tmp-{pid}-{random}" so that the files
// of a process that ended mid-write can be recognised and swept.
#include <sys/types.h>

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

#include "tovel/core/unique_fd.h"

namespace tovel {

struct TempFile {
  UniqueFd fd;                  // open for writing
  std::filesystem::path path;  // dir / name
};

// Creates dir/"{stem}.tmp-{pid}-{16 random hex digits}" with
// O_CREAT|O_EXCL|O_NOFOLLOW and mode 0600, trying new names while one is
// taken. The error is the errno of the failed open (or of getrandom).
std::expected<TempFile, int> create_temp_file(const std::filesystem::path& dir, std::string_view stem);
// The same in the folder open as dirfd (a writer that pinned its folder);
// path is then dir_label / name, for messages and for unlinkat by name.
std::expected<TempFile, int> create_temp_file_at(int dirfd, const std::filesystem::path& dir_label,
                                                 std::string_view stem);

// Renames from to dir/"{stem}.tmp-{pid}-{random}" in from's folder, never
// over an existing name, and returns the new path. No file is created first:
// renaming over one would make some file systems (ext4) write back all of
// from's data on the spot, for a file that is about to go. The error is the
// errno of the rename; a file system that cannot rename without replacing
// gives EINVAL.
std::expected<std::filesystem::path, int> rename_to_temp_name(const std::filesystem::path& from,
                                                              std::string_view stem);

// The mode a new file of ours gets once it is in place: the requested bits
// less the process's umask (read once; set before the first writer runs).
mode_t shared_file_mode(mode_t requested = 0666);

// Whether name has the temporary form above (any stem; the random part may
// be missing, as earlier versions wrote it), and which process made it.
bool parse_temp_name(std::string_view name, pid_t* pid = nullptr);

// Removes the temporary files in dir (not below it) whose process has ended.
// Only entries of the form above that are not folders are removed, links
// included (the link, never what it points at); a live process's file is
// left alone. Failures are ignored.
void sweep_temp_files(const std::filesystem::path& dir);

}  // namespace tovel
