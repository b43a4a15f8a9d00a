#pragma once
// The data directory, the one way every store file is written, and the rule
// by which unusable store files are moved aside.
#include <sys/types.h>

#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <system_error>

#include "tovel/core/json.h"
#include "tovel/core/unique_fd.h"

namespace tovel {

namespace fs = std::filesystem;

struct StoreError {
  enum class Kind { Io, Serialize } kind = Kind::Io;
  fs::path path;        // the target file (Io)
  std::error_code error;  // the system error (Io)
  std::string detail;     // the serialiser's message (Serialize), or a text of our own (Io)

  static StoreError io(fs::path p, std::error_code ec) { return {Kind::Io, std::move(p), ec, {}}; }
  static StoreError io(fs::path p, std::string text) { return {Kind::Io, std::move(p), {}, std::move(text)}; }
  static StoreError serialize(std::string msg) { return {Kind::Serialize, {}, {}, std::move(msg)}; }
};

// "io error at {path}: {error}" or "serialize error: {message}".
std::string to_text(const StoreError& e);
// The text of a system error as shown to people: "No such file or directory (os error 2)".
std::string os_error_text(const std::error_code& ec);
// Sets a file's permission bits to 600 (files holding tokens or keys);
// "chmod 600 {}: {}" on failure.
std::expected<void, std::string> chmod_600(const std::filesystem::path& path);

// TOVEL_DATA_DIR when set, valid UTF-8 and not blank (used unchanged), else
// the per-user data folder joined with "Tovel", else "./Tovel". Resolved on
// every call.
fs::path data_dir();
// The user's home folder: HOME when set and not empty, else the password
// database's entry; nullopt when neither gives one.
std::optional<fs::path> home_dir();

std::expected<void, std::error_code> ensure_dir(const fs::path& dir);
std::expected<fs::path, std::error_code> ensure_data_dir();

fs::path plugins_dir();
fs::path modules_file_path();
fs::path knowledge_dir();
fs::path settings_file_path();
fs::path open_files_dir();
fs::path plugins_dev_dir();
fs::path artistvault_dir();
fs::path plugins_data_dir();
fs::path agent_mcp_prefs_path();
fs::path agent_mcp_discovery_path();
fs::path plugins_sideload_dir();
fs::path device_profile_path();

// Stores that hold a token or another credential are created readable by the
// user only.
enum class FileAccess { Shared, OwnerOnly };

// Writes the pieces to fd in order with as few calls as the system allows,
// a short write resumed inside its piece; errors name `shown`.
std::expected<void, StoreError> write_pieces(int fd, std::span<const std::string_view> pieces, const fs::path& shown);

// Writes a new private sibling "{name}.tmp-{pid}-{random}" (created
// exclusively, never through a link), syncs it to disk, renames it over the
// target and syncs the folder. The first write into a folder in a process
// sweeps the temporary files that ended processes left there. The target is always either the old or the
// complete new content.
std::expected<void, StoreError> write_atomic(const fs::path& target, std::string_view data,
                                             FileAccess access = FileAccess::Shared);
// The same for content held in pieces, written in order without joining
// them first.
std::expected<void, StoreError> write_atomic_pieces(const fs::path& target, std::span<const std::string_view> pieces,
                                                    FileAccess access = FileAccess::Shared);
// The same written in steps, for a writer that produces the content while
// it works: pieces go to the private sibling as they come, and commit syncs
// it and renames it over the target. Destroyed before commit (or after a
// failed step), it removes the sibling and the target stays as it was.
class AtomicWriter {
 public:
  static std::expected<AtomicWriter, StoreError> open(const fs::path& target, FileAccess access = FileAccess::Shared);
  AtomicWriter(AtomicWriter&&) = default;
  AtomicWriter& operator=(AtomicWriter&&) = delete;
  ~AtomicWriter();
  // Writes the pieces in order; with start_writeback, asks the system to
  // start writing them to disk without waiting for it.
  std::expected<void, StoreError> append(std::span<const std::string_view> pieces, bool start_writeback = false);
  std::expected<void, StoreError> commit();

 private:
  AtomicWriter() = default;
  void fail();
  fs::path target_;
  fs::path tmp_;
  UniqueFd fd_;
  off_t written_ = 0;
};

// The same beneath a folder that others may change under us (a shared
// library folder): base is opened as given, then every folder of rel is
// opened (and, with create_dirs, made) beneath it without following a
// link, and the file is written and renamed in the last one through its
// descriptor, so a folder swapped for a link at any moment is refused
// ("Too many levels of symbolic links") and nothing is written elsewhere.
std::expected<void, StoreError> write_atomic_beneath(const fs::path& base, std::string_view rel, std::string_view data,
                                                     bool create_dirs = true);
// Makes the folders of rel beneath base the same way.
std::expected<void, std::error_code> ensure_dirs_beneath(const fs::path& base, std::string_view rel);

// Serialises a record in the stored form and writes it atomically.
std::expected<void, StoreError> write_json_store(const fs::path& target, const Json& value,
                                                 FileAccess access = FileAccess::Shared);

// Moves an unusable store file to "{path}.corrupt" (or "{path}.corrupt.{pid}"
// when that name is taken). Failures are swallowed.
void quarantine_corrupt(const fs::path& path);

// Reads a store file for a loader: nullopt when it is absent. A file that
// exists but cannot be read as UTF-8 text is reported and moved aside, so that
// the next save cannot overwrite data we failed to read.
std::optional<std::string> read_store_text(const fs::path& path);

// The whole regular file as bytes; nullopt on any failure to open or read it, with
// nothing reported (for files whose read errors count as absent).
std::optional<std::string> read_file_bytes(const fs::path& path);

// The loader rule: read, parse, and on a parse failure report
// "[tovel-stores] {} is corrupt ({}); quarantining", move the file aside and
// return nullopt. Never fails.
template <class T>
std::optional<T> load_json_store(const fs::path& path, const std::function<std::expected<T, std::string>(const Json&)>& read);

// Shared by the loaders: parses a store text strictly and reports failures.
std::optional<Json> parse_store_text(const fs::path& path, const std::string& text);
void report_corrupt(const fs::path& path, std::string_view why);

// The loader rule's second half, for a text the caller has already read.
template <class T>
std::optional<T> load_json_store_text(const fs::path& path, const std::string& text,
                                      const std::function<std::expected<T, std::string>(const Json&)>& read) {
  auto json = parse_store_text(path, text);
  if (!json) return std::nullopt;
  auto value = read(*json);
  if (!value) {
    report_corrupt(path, value.error());
    return std::nullopt;
  }
  return std::move(*value);
}

template <class T>
std::optional<T> load_json_store(const fs::path& path,
                                 const std::function<std::expected<T, std::string>(const Json&)>& read) {
  auto text = read_store_text(path);
  if (!text) return std::nullopt;
  return load_json_store_text<T>(path, *text, read);
}

// Removes a directory tree as far as it can; returns the first failure as
// "{path}: {error}". Symbolic links are removed, never followed.
std::optional<std::string> remove_tree(const fs::path& dir);

}  // namespace tovel
