/*
 * Turns a chip's asset id into index data, a path, an open descriptor or Base64 text. The id
 * lookups run under the scope store's lock and copy out what they find, so that opening and
 * reading can happen after it is released. A path has two forms here: the text stored in the
 * index, checked piece by piece by asset_file_path, and the name on disk, found by
 * find_stored_path. Both open_asset_file and read_asset_file open through open_asset_beneath and
 * then judge the descriptor, not the path.
 */
#include "asset_lookup.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <mutex>

#include "tovel/caps/fs_roots.h"
#include "tovel/core/base64.h"
#include "tovel/core/text.h"
#include "tovel/core/unique_fd.h"
#include "tovel/core/vault_scope.h"
#include "tovel/stores/stored_names.h"
#include "tovel/stores/vault_index.h"
#include "vault_library.h"

namespace tovel::vault {

namespace fs = std::filesystem;

// Walks rel_path from slash to slash: "tex/wood.png" under "/lib" gives the pieces "tex" and
// "wood.png" and ends as "/lib/tex/wood.png". An empty piece is what refuses "", "/a", "a//b" and
// "a/".
std::optional<std::filesystem::path> asset_file_path(std::string_view root_path, std::string_view rel_path) {
  std::filesystem::path out{std::string(root_path)};
  std::size_t start = 0;
  while (true) {
    const std::size_t slash = rel_path.find('/', start);
    const std::string_view piece =
        rel_path.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start);
    if (piece.empty() || piece == "." || piece == "..") return std::nullopt;
    // A piece holds no "/", so it cannot be an absolute path, which operator/= would let replace
    // the root.
    out /= std::string(piece);
    if (slash == std::string_view::npos) return out;
    start = slash + 1;
  }
}

std::optional<std::filesystem::path> library_thumbs_dir(const std::vector<VaultRoot>& roots) {
  const VaultRoot* lib = find_library_root(roots);
  if (lib == nullptr) return std::nullopt;
  // The explicit path argument picks the overload brought in from the outer namespace, not this
  // function again.
  return library_thumbs_dir(std::filesystem::path(lib->path));
}

std::string path_text(const std::filesystem::path& p) { return replace_invalid_utf8(p.native()); }

VaultAsset vault_asset_from_entry(const IndexEntry& entry, std::string root_id,
                                  const std::optional<std::filesystem::path>& thumbs) {
  VaultAsset a;
  // Only the address is kept, so the entry must stay in place for as long as the record is used.
  a.entry = &entry;
  a.rootId = std::move(root_id);
  if (thumbs && entry.thumbRel) a.thumbPath = path_text(*thumbs / *entry.thumbRel);
  return a;
}

Json vault_asset_json(const VaultAsset& a) {
  const IndexEntry& e = *a.entry;
  Json j = Json::object();
  j["id"] = e.id;
  j["relPath"] = e.relPath;
  j["rootId"] = a.rootId;
  j["sizeBytes"] = e.sizeBytes;
  j["mtimeMs"] = e.mtimeMs;
  j["hydration"] = to_string(e.hydration);
  j["kind"] = assets::to_string(e.kind);
  j["ext"] = e.ext;
  j["thumbState"] = to_string(e.thumbState);
  // These tests ask whether a value is present, not what it is: a width of 0 or an hdr of false is
  // still written.
  if (e.width) j["width"] = *e.width;
  if (e.height) j["height"] = *e.height;
  if (e.channels) j["channels"] = *e.channels;
  if (e.bitDepth) j["bitDepth"] = *e.bitDepth;
  if (e.hdr) j["hdr"] = *e.hdr;
  if (e.triCount) j["triCount"] = *e.triCount;
  if (e.meshCount) j["meshCount"] = *e.meshCount;
  if (e.channelRole) j["channelRole"] = *e.channelRole;
  if (e.materialKey) j["materialKey"] = *e.materialKey;
  if (a.thumbPath) j["thumbPath"] = *a.thumbPath;
  if (e.error) j["error"] = *e.error;
  j["tags"] = a.tags;
  return j;
}

// An alias is followed one step only; its target is looked up as it stands. The result points into
// merged and lives no longer than that.
const MergedAssetState* merged_state_of(const MergedState& merged, std::string_view id) {
  auto alias = merged.aliases.find(std::string(id));
  // The two arms yield a temporary string, which the reference keeps alive until the function
  // returns.
  const std::string& key = alias != merged.aliases.end() ? alias->second : std::string(id);
  auto it = merged.assets.find(key);
  return it == merged.assets.end() ? nullptr : &it->second;
}

std::vector<std::string> merged_tags(const MergedState& merged, std::string_view id) {
  const MergedAssetState* m = merged_state_of(merged, id);
  return m != nullptr ? m->tags : std::vector<std::string>{};
}

std::optional<LocatedAsset> locate_asset(VaultStore& store, std::string_view asset_id) {
  const std::vector<VaultRoot> roots = store.roots;
  for (const auto& root : roots) {
    for (const auto& entry : load_vault_index(store, root.id)) {
      // Root and entry are copied, so the result stays valid after the caller releases the store's
      // lock.
      if (entry.id == asset_id) return LocatedAsset{root, entry};
    }
  }
  return std::nullopt;
}

std::expected<AssetPathInfo, ApiError> find_asset(App& app, std::string_view scope, std::string_view asset_id) {
  auto handle = scope_store(app, scope);
  std::lock_guard lock(handle->mu);
  auto found = locate_asset(handle->store, asset_id);
  if (!found) {
    return std::unexpected(ApiError{ApiErrorCode::NotFound, "no asset " + std::string(asset_id), std::nullopt});
  }
  // A relPath that cannot name a file is no error at this point: path and rel_path come back
  // empty, and open_asset_file refuses the empty path later.
  auto file = asset_file_path(found->root.path, found->entry.relPath);
  return AssetPathInfo{file ? file->string() : std::string(), found->entry.hydration, found->root.path,
                       file ? found->entry.relPath : std::string()};
}

std::optional<std::filesystem::path> asset_disk_path(std::string_view root_path, std::string_view rel_path) {
  auto stored = asset_file_path(root_path, rel_path);
  if (!stored) return stored;
  UniqueFd root(::open(std::string(root_path).c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (!root.valid()) return stored;
  auto on_disk = find_stored_path(root.get(), rel_path, NameLinks::Follow);
  // Falls back to the stored form both when the name is not found and when the disk spells it the
  // same way, so a result says nothing about whether the file exists.
  if (!on_disk || *on_disk == rel_path) return stored;
  return fs::path(std::string(root_path)) / *on_disk;
}

// The root is opened first as a bare directory handle, and both the name search and the final open
// start from that handle. Failures of the name search carry their error number in the result and
// are copied to errno for the caller.
int open_asset_beneath(const std::string& root_path, std::string_view rel_path, int flags, AssetLinks links) {
  UniqueFd root(::open(root_path.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (!root.valid()) return -1;
  // The entry's stored text may spell the name otherwise than the disk does.
  auto on_disk = find_stored_path(root.get(), rel_path,
                                  links == AssetLinks::WithinRoot ? NameLinks::Follow : NameLinks::NoFollow);
  if (!on_disk) {
    errno = on_disk.error();
    return -1;
  }
  const std::string& rel = *on_disk;
  if (links == AssetLinks::WithinRoot) {
    // Where the links lead, resolved once; then that place is opened
    // beneath the root with no link on the way, so a link swapped in
    // between cannot lead out.
    std::error_code ec;
    // The root is resolved too, because the comparison below is purely textual. If "/lib" is a
    // link to "/mnt/lib", the target resolves to "/mnt/lib/a.png", which would look outside "/lib"
    // but is "a.png" relative to "/mnt/lib".
    const fs::path base = fs::canonical(fs::path(root_path), ec);
    if (ec) return -1;
    const fs::path target = fs::canonical(base / rel, ec);
    if (ec) {
      errno = ec.value();
      return -1;
    }
    const fs::path inside = target.lexically_relative(base);
    // A target "/mnt/other/x" relative to "/mnt/lib" is "../other/x"; the leading ".." shows that
    // the links lead out of the root.
    if (inside.empty() || *inside.begin() == "..") {
      errno = EXDEV;
      return -1;
    }
    return caps::open_beneath(root.get(), inside.string(), flags);
  }
  return caps::open_beneath(root.get(), rel, flags);
}

namespace {

// Guards g_opened_hook, which may be set on one thread while another opens an asset.
std::mutex g_hook_mu;
std::function<void(const std::string&)> g_opened_hook;

}  // namespace

void set_asset_opened_hook(std::function<void(const std::string& path)> hook) {
  std::lock_guard lock(g_hook_mu);
  g_opened_hook = std::move(hook);
}

std::expected<OpenedAsset, ApiError> open_asset_file(App& app, std::string_view plugin_id, std::string_view asset_id,
                                                     AssetLinks links) {
  auto scope = check_vault_scope(plugin_id);
  if (!scope) return std::unexpected(scope.error());
  auto info = find_asset(app, *scope, asset_id);
  if (!info) return std::unexpected(info.error());
  const std::string id(asset_id);
  // Refused before any open, so the caller learns that the file needs hydrating rather than that
  // it is missing.
  if (info->hydration == Hydration::placeholder) {
    return std::unexpected(
        ApiError{ApiErrorCode::InvalidState, "asset " + id + " is cloud-only (dataless) — hydrate it first", false});
  }
  if (info->path.empty()) {
    return std::unexpected(ApiError{ApiErrorCode::Internal, "asset " + id + " resolved to no path", false});
  }
  // The index names a regular file found beneath the root without a link;
  // a file swapped for a link since (or a folder above it) is not it. Not
  // blocking on open: a FIFO put where the file was is refused, not waited on.
  UniqueFd fd(open_asset_beneath(info->root_path, info->rel_path, O_RDONLY | O_NONBLOCK, links));
  struct stat st {};
  // The order matters: fstat runs only on a valid descriptor, and st is read only after fstat has
  // filled it. All three failures give the same answer.
  if (!fd.valid() || ::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) {
    return std::unexpected(ApiError{ApiErrorCode::NotFound, "asset " + id + " is not on disk", false});
  }
  // Whoever shares the open file (a child tool) reads it blocking, as usual.
  const int fl = ::fcntl(fd.get(), F_GETFL);
  if (fl >= 0) ::fcntl(fd.get(), F_SETFL, fl & ~O_NONBLOCK);
  OpenedAsset out{info->path, asset_disk_path(info->root_path, info->rel_path).value_or(fs::path(info->path)),
                  std::move(fd)};
  // The hook is copied under its mutex and called after release, so a hook may itself call
  // set_asset_opened_hook without deadlock.
  std::function<void(const std::string&)> hook;
  {
    std::lock_guard lock(g_hook_mu);
    hook = g_opened_hook;
  }
  if (hook) hook(out.path);
  return out;
}

namespace {

ApiError read_error(std::string_view id, std::string_view why) {
  return ApiError{ApiErrorCode::Io, "read " + std::string(id) + ": " + std::string(why), std::nullopt};
}

}  // namespace

std::expected<std::string, ApiError> read_asset_file(App& app, std::string_view plugin_id, std::string_view asset_id) {
  auto scope = check_vault_access(app, plugin_id);
  if (!scope) return std::unexpected(scope.error());
  const std::string id(asset_id);
  // These outlive the block below, carrying what the read needs out of the locked section.
  std::optional<std::filesystem::path> file;
  std::string root_path, rel_path;
  {
    auto h = scope_store(app, *scope);
    std::lock_guard lock(h->mu);
    auto found = locate_asset(h->store, asset_id);
    if (!found) return std::unexpected(ApiError{ApiErrorCode::NotFound, "no asset " + id, std::nullopt});
    if (found->entry.hydration == Hydration::placeholder) {
      return std::unexpected(ApiError{ApiErrorCode::InvalidState,
                                      "asset " + id + " is cloud-only (dataless) — hydrate it first (M5)", std::nullopt});
    }
    file = asset_file_path(found->root.path, found->entry.relPath);
    root_path = found->root.path;
    rel_path = found->entry.relPath;
  }
  // The file is read without the store's lock: a large file must not hold
  // up every other vault command of the scope.
  if (!file) return std::unexpected(read_error(id, "the entry names no file under its root"));
  // Not blocking on open: a FIFO put where the file was is refused, not waited on.
  // Opened beneath the root without following a link: the index never holds
  // one, so a file swapped for a link since the scan is no longer the asset.
  const int fd = open_asset_beneath(root_path, rel_path, O_RDONLY | O_NONBLOCK, AssetLinks::None);
  if (fd < 0) {
    // A link met on the way, a path leading out of the root or a folder that is no longer one
    // means the indexed file is gone, so the answer is NotFound; other errors are reported as Io
    // with their system text.
    if (errno == ELOOP || errno == EXDEV || errno == ENOTDIR) {
      return std::unexpected(ApiError{ApiErrorCode::NotFound, "asset " + id + " is not on disk", false});
    }
    return std::unexpected(read_error(id, std::strerror(errno)));
  }
  // Closes the descriptor on every return below, the error paths included.
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  struct stat st {};
  if (::fstat(fd, &st) != 0) return std::unexpected(read_error(id, std::strerror(errno)));
  if (!S_ISREG(st.st_mode)) return std::unexpected(read_error(id, "not a regular file"));
  const auto too_large = [&] {
    return read_error(id, "file larger than the " + std::to_string(kMaxReadFileBytes) +
                              "-byte limit of this command; load it by its path");
  };
  // Checked before the buffer is allocated, so an oversized file costs no memory.
  if (static_cast<std::uint64_t>(st.st_size) > kMaxReadFileBytes) return std::unexpected(too_large());
  std::vector<std::uint8_t> bytes(static_cast<std::size_t>(st.st_size));
  std::size_t got = 0;
  // Only a read of 0 bytes ends the loop, so the size from fstat is just a first guess. A 10-byte
  // file fills its 10 bytes, the buffer grows to 4096, and the next read returns 0. A file that
  // shrank ends early with got below the buffer's size.
  for (;;) {
    if (got == bytes.size()) {
      // The file may have grown since fstat.
      if (bytes.size() >= kMaxReadFileBytes + 1) return std::unexpected(too_large());
      // The cap is one byte above the limit: a file of exactly 268435456 bytes still gets room for
      // the read that finds its end, while one more byte proves it too large.
      bytes.resize(std::min<std::size_t>(std::max<std::size_t>(bytes.size() * 2, 4096), kMaxReadFileBytes + 1));
    }
    const ssize_t n = ::read(fd, bytes.data() + got, bytes.size() - got);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(read_error(id, std::strerror(errno)));
    }
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
  }
  if (got > kMaxReadFileBytes) return std::unexpected(too_large());
  // Encodes got bytes, not the whole buffer, whose tail may be unused.
  return base64_encode(bytes.data(), got);
}

}  // namespace tovel::vault
