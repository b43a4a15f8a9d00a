#include "tovel/stores/vault_index.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdio>
#include <unordered_map>

#include "tovel/core/temp_file.h"
#include "tovel/stores/store_io.h"
#include "tovel/core/unique_fd.h"

namespace tovel {

namespace {

// The journal of a root: what the saves of a scan added since the index
// file was last written whole. Its first line names the index file it
// extends (device, inode, size, modification time), so that a journal left
// beside a newer index file is recognised as stale and dropped. Then one
// block per save: the byte length of an index text on its own line, the
// text (a JSON array of entries, as in the index file), a line break. A
// block cut short by a crash is ignored with everything after it.
constexpr std::string_view kJournalMagic = "tovel-index-journal 1";

std::error_code last_error() { return {errno, std::system_category()}; }

std::string base_identity(const struct stat& st) {
  return std::to_string(st.st_dev) + " " + std::to_string(st.st_ino) + " " + std::to_string(st.st_size) + " " +
         std::to_string(st.st_mtim.tv_sec) + "." + std::to_string(st.st_mtim.tv_nsec);
}

std::optional<std::string> identity_of(const fs::path& file) {
  struct stat st {};
  if (::lstat(file.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  return base_identity(st);
}

void remove_journal(const fs::path& journal) { (void)::unlink(journal.c_str()); }

// Replaces the entry with the same relPath, else appends: the rule by which
// both the saves in memory and a reader of the journal apply an added entry.
void apply_entries(std::vector<IndexEntry>& list, std::vector<IndexEntry> added) {
  std::unordered_map<std::string, std::size_t> by_path;
  by_path.reserve(list.size());
  for (std::size_t i = 0; i < list.size(); ++i) by_path.insert_or_assign(list[i].relPath, i);
  for (auto& e : added) {
    auto it = by_path.find(e.relPath);
    if (it != by_path.end()) {
      list[it->second] = std::move(e);
    } else {
      by_path.emplace(e.relPath, list.size());
      list.push_back(std::move(e));
    }
  }
}

// The entries of a journal that extends the index file with this identity;
// nullopt when the journal extends another one (or has no usable header).
std::optional<std::vector<IndexEntry>> read_journal(std::string_view text, std::string_view identity) {
  const std::size_t nl = text.find('\n');
  if (nl == std::string_view::npos) return std::nullopt;
  std::string_view header = text.substr(0, nl);
  if (!header.starts_with(kJournalMagic) || header.substr(kJournalMagic.size()) != " " + std::string(identity)) {
    return std::nullopt;
  }
  std::vector<IndexEntry> out;
  std::string_view rest = text.substr(nl + 1);
  while (!rest.empty()) {
    const std::size_t line = rest.find('\n');
    if (line == std::string_view::npos) break;
    std::size_t len = 0;
    auto [end, ec] = std::from_chars(rest.data(), rest.data() + line, len);
    if (ec != std::errc() || end != rest.data() + line) break;
    rest.remove_prefix(line + 1);
    if (rest.size() < len + 1 || rest[len] != '\n') break;
    auto block = parse_vault_index(rest.substr(0, len));
    if (!block) break;
    for (auto& e : *block) out.push_back(std::move(e));
    rest.remove_prefix(len + 1);
  }
  return out;
}

std::expected<void, StoreError> write_all(int fd, std::string_view data, const fs::path& shown) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(StoreError::io(shown, last_error()));
    }
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

// Starts the journal of an index file: written aside, synced, then renamed
// into place, so that a reader finds either no journal or its whole header.
std::expected<void, StoreError> start_journal(const fs::path& journal, const std::string& identity) {
  auto made = create_temp_file(journal.parent_path(), journal.filename().string());
  if (!made) return std::unexpected(StoreError::io(journal, std::error_code(made.error(), std::system_category())));
  const std::string header = std::string(kJournalMagic) + " " + identity + "\n";
  auto fail = [&](StoreError e) -> std::expected<void, StoreError> {
    (void)::unlink(made->path.c_str());
    return std::unexpected(std::move(e));
  };
  if (::fchmod(made->fd.get(), shared_file_mode(0666)) != 0) return fail(StoreError::io(journal, last_error()));
  if (auto w = write_all(made->fd.get(), header, journal); !w) return fail(w.error());
  if (::fdatasync(made->fd.get()) != 0) return fail(StoreError::io(journal, last_error()));
  if (made->fd.close_checked() != 0) return fail(StoreError::io(journal, last_error()));
  if (::rename(made->path.c_str(), journal.c_str()) != 0) return fail(StoreError::io(journal, last_error()));
  return {};
}

}  // namespace

fs::path vault_index_path(const fs::path& store_dir, std::string_view root_id) {
  return store_dir / "index" / (std::string(root_id) + ".json");
}

fs::path vault_index_journal_path(const fs::path& store_dir, std::string_view root_id) {
  return store_dir / "index" / (std::string(root_id) + ".journal");
}

const std::vector<IndexEntry>& load_vault_index(VaultStore& store, std::string_view root_id) {
  if (auto it = store.index_cache.find(root_id); it != store.index_cache.end()) return it->second;
  std::vector<IndexEntry> list;
  const fs::path path = vault_index_path(store.dir, root_id);
  const fs::path journal = vault_index_journal_path(store.dir, root_id);
  const auto identity = identity_of(path);
  bool read_base = false;
  if (auto text = read_file_bytes(path)) {
    auto parsed = parse_vault_index(*text);
    if (parsed) {
      list = std::move(*parsed);
      read_base = true;
    } else {
      report_corrupt(path, parsed.error());
    }
  }
  if (auto text = read_file_bytes(journal)) {
    // A scan that ended before its final write: its saves are in the journal.
    auto added = read_base && identity ? read_journal(*text, *identity) : std::nullopt;
    if (added) {
      apply_entries(list, std::move(*added));
      store.index_journals.insert_or_assign(std::string(root_id), *identity);
    } else {
      remove_journal(journal);
    }
  }
  return store.index_cache.insert_or_assign(std::string(root_id), std::move(list)).first->second;
}

namespace {
// After a whole write: the file now holds everything, so a journal beside
// it is stale (and would be recognised as such by its header if this
// removal failed). With retired, a journal this process kept is moved aside
// under a temporary name instead, for the caller to remove later: freeing a
// large synced file can take longer than the write itself.
void journal_done(VaultStore& store, std::string_view root_id, std::vector<fs::path>* retired) {
  const fs::path journal = vault_index_journal_path(store.dir, root_id);
  const bool kept = store.index_journals.erase(std::string(root_id)) > 0;
  if (kept && retired != nullptr) {
    if (auto aside = rename_to_temp_name(journal, journal.filename().string())) {
      retired->push_back(std::move(*aside));
      return;
    }
  }
  remove_journal(journal);
}

std::expected<void, StoreError> replace_index(VaultStore& store, std::string_view root_id, std::vector<IndexEntry> list,
                                              const std::string& text) {
  auto w = write_atomic(vault_index_path(store.dir, root_id), text);
  store.index_cache.insert_or_assign(std::string(root_id), std::move(list));
  if (w) journal_done(store, root_id, nullptr);
  return w;
}
}  // namespace

std::expected<IndexWriter, StoreError> IndexWriter::open(const VaultStore& store, std::string_view root_id) {
  auto out = AtomicWriter::open(vault_index_path(store.dir, root_id));
  if (!out) return std::unexpected(out.error());
  return IndexWriter(std::move(*out));
}

std::expected<void, StoreError> IndexWriter::append(std::span<const std::string_view> texts) {
  if (texts.empty()) return {};
  std::vector<std::string_view> pieces;
  pieces.reserve(2 * texts.size());
  for (auto t : texts) {
    pieces.push_back(count_++ == 0 ? std::string_view("[\n  ") : std::string_view(",\n  "));
    pieces.push_back(t);
  }
  return out_.append(pieces, /*start_writeback=*/true);
}

std::expected<void, StoreError> commit_vault_index(VaultStore& store, std::string_view root_id, IndexWriter writer,
                                                   std::vector<IndexEntry> list, std::vector<fs::path>* retired,
                                                   std::vector<IndexEntry>* replaced) {
  const std::string_view end = writer.count_ == 0 ? "[]" : "\n]";
  auto w = writer.out_.append(std::span<const std::string_view>(&end, 1));
  if (w) w = writer.out_.commit();
  auto [cached, added] = store.index_cache.try_emplace(std::string(root_id));
  if (replaced != nullptr && !added) {
    replaced->swap(cached->second);
  }
  cached->second = std::move(list);
  if (w) journal_done(store, root_id, retired);
  return w;
}

std::expected<void, StoreError> save_vault_index(VaultStore& store, std::string_view root_id,
                                                 std::vector<IndexEntry> list) {
  std::string text = serialize_vault_index(list);
  return replace_index(store, root_id, std::move(list), text);
}

std::expected<void, StoreError> save_vault_index(VaultStore& store, std::string_view root_id,
                                                 std::vector<IndexEntry> list,
                                                 const std::vector<std::string_view>& texts) {
  std::string text = join_index_texts(texts);
  return replace_index(store, root_id, std::move(list), text);
}

std::expected<void, StoreError> append_vault_index(VaultStore& store, std::string_view root_id,
                                                   const std::vector<IndexAddition>& added,
                                                   std::size_t expected_size) {
  auto cached = store.index_cache.find(root_id);
  if (cached == store.index_cache.end()) {
    return std::unexpected(StoreError::io(vault_index_path(store.dir, root_id), std::string("index not loaded")));
  }
  std::vector<IndexEntry>& list = cached->second;
  if (list.capacity() < expected_size) list.reserve(expected_size);
  std::vector<std::string_view> texts;
  texts.reserve(added.size());
  std::vector<IndexEntry> unplaced;
  // The entry the cached list keeps: the caller's copy when given, else one
  // of its own.
  auto kept = [](const IndexAddition& a) { return a.take != nullptr ? std::move(*a.take) : a.entry; };
  for (const auto& a : added) {
    texts.push_back(a.text);
    if (a.position == SIZE_MAX) {
      list.push_back(kept(a));
    } else if (a.position < list.size() && list[a.position].relPath == a.entry.relPath) {
      list[a.position] = kept(a);
    } else {
      unplaced.push_back(kept(a));
    }
  }
  if (!unplaced.empty()) apply_entries(list, std::move(unplaced));
  if (added.empty()) return {};

  const fs::path path = vault_index_path(store.dir, root_id);
  const fs::path journal = vault_index_journal_path(store.dir, root_id);
  const auto identity = identity_of(path);
  if (!identity) return std::unexpected(StoreError::io(path, std::string("no index file to extend")));
  auto known = store.index_journals.find(root_id);
  if (known == store.index_journals.end() || known->second != *identity) {
    // Another writer replaced the file (or there is no journal yet): start
    // a journal against the file as it is now. The list in memory already
    // holds what the file lacks, so the file is written whole first.
    if (known != store.index_journals.end()) {
      std::vector<IndexEntry> whole = list;
      return save_vault_index(store, root_id, std::move(whole));
    }
    if (auto s = start_journal(journal, *identity); !s) return s;
    store.index_journals.insert_or_assign(std::string(root_id), *identity);
  }
  // The block is the texts joined as join_index_texts joins them, written
  // piece by piece rather than copied into one text first.
  std::size_t block_size = 2;  // "[" and "\n]" less the comma the first text goes without
  for (auto t : texts) block_size += t.size() + 4;
  const std::string length = std::to_string(block_size) + "\n";
  std::vector<std::string_view> pieces;
  pieces.reserve(2 * texts.size() + 4);
  pieces.push_back(length);
  pieces.push_back("[");
  for (std::size_t i = 0; i < texts.size(); ++i) {
    pieces.push_back(i == 0 ? std::string_view("\n  ") : std::string_view(",\n  "));
    pieces.push_back(texts[i]);
  }
  pieces.push_back("\n]\n");
  UniqueFd fd(::open(journal.c_str(), O_WRONLY | O_APPEND | O_NOFOLLOW | O_CLOEXEC));
  if (!fd.valid()) {
    store.index_journals.erase(std::string(root_id));
    return std::unexpected(StoreError::io(journal, last_error()));
  }
  // Not synced: a block is in the page cache once written, so a crash of the
  // program loses nothing of it, and a block that a power cut left short or
  // filled with zeros fails its length or its parse and is ignored with
  // what follows. Waiting for the disk here would hold the scan's own
  // reading thread for milliseconds at every save.
  if (auto w = write_pieces(fd.get(), pieces, journal); !w) return w;
  if (fd.close_checked() != 0) return std::unexpected(StoreError::io(journal, last_error()));
  return {};
}

}  // namespace tovel
