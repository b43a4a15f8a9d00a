/*
 * Keeps .sbsar files fetched from the team server on disk, with one folder for each combination of
 * plug-in, collection, file and version. cached_server_sbsar is the main path: it settles the
 * version, derives the entry name and answers from disk on a hit. On a miss it fills a .partial-
 * folder and renames it to the entry name, so a download under way is not taken for an entry. The
 * .used stamp in an entry records its last use, and prune_sbs_cache goes by it when the cache
 * outgrows its budget. No lock is held; the rename settles a race between two fetches.
 */
#include "sbs_cache.h"

#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "ingest/bundle.h"
#include "ingest/server_files.h"
#include "sbs_render.h"
#include "tovel/core/identifiers.h"
#include "tovel/core/text.h"
#include "tovel/http/http_client.h"
#include "tovel/stores/store_io.h"

namespace tovel::substance {

namespace {

ApiError err(ApiErrorCode code, std::string message) { return sbs_error(code, std::move(message)); }

std::string ascii_lower(std::string s) {
  for (char& c : s)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return s;
}

std::uint64_t folder_size(const fs::path& dir) {
  std::uint64_t total = 0;
  // Errors only lower the total: a folder that cannot be listed, or an entry that cannot be
  // examined, adds nothing.
  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  if (ec) return 0;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    std::error_code e2;
    // The entry's own type: links are counted, never followed.
    auto st = it->symlink_status(e2);
    if (e2) continue;
    if (fs::is_directory(st)) {
      total += folder_size(it->path());
    } else {
      struct stat s {};
      // Allocated size would undercount sparse files; the cache budget is
      // about what the entries claim to hold.
      if (::lstat(it->path().c_str(), &s) == 0) total += static_cast<std::uint64_t>(s.st_size);
    }
  }
  return total;
}

// The returned time means something only when ok comes back true.
fs::file_time_type mtime_of(const fs::path& p, bool& ok) {
  std::error_code ec;
  auto t = fs::last_write_time(p, ec);
  ok = !ec;
  return t;
}

}  // namespace

fs::path sbs_cache_dir() { return sbs_tmp_root() / "tovel-sbs-cache"; }

std::expected<fs::path, ApiError> ensure_sbs_cache_dir() {
  fs::path dir = sbs_cache_dir();
  // The path is handed out only once ensure_own_folder has accepted the folder;
  // cached_server_sbsar asks for this before it looks for a hit.
  if (auto own = ensure_own_folder(dir); !own) return std::unexpected(own.error());
  return dir;
}

std::string sbs_safe_name(std::string_view text, std::size_t max) {
  std::string out;
  std::size_t count = 0;
  // Works on code points, not bytes, so a two-byte letter such as é becomes a single dash and max
  // counts characters. Different texts can end up alike, as "a b" and "a-b" do, which is why
  // sbs_entry_name adds hashes.
  for (char32_t c : utf8_to_u32(text)) {
    if (count++ == max) break;
    bool keep = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
                c == '_';
    out.push_back(keep ? static_cast<char>(c) : '-');
  }
  return out;
}

std::string fnv1a_hex(std::string_view bytes) {
  // This is 32-bit FNV-1a with its standard offset basis and prime. Each byte is XORed in before
  // the multiplication, and the unsigned overflow is meant to wrap. Empty input gives 811c9dc5.
  std::uint32_t h = 2166136261u;
  for (unsigned char c : bytes) {
    h ^= c;
    h *= 16777619u;
  }
  // Room for eight digits and the closing NUL; the zero padding keeps the length fixed.
  char buf[9];
  std::snprintf(buf, sizeof buf, "%08x", h);
  return buf;
}

std::string sbs_entry_name(std::string_view plugin_id, std::string_view coll, std::string_view file_id,
                           std::int64_t version) {
  // The plug-in part carries a hash over all three identifiers (which never
  // hold "/"), so pairs whose safe names join into the same text, such as
  // (a-b, c) and (a, b-c), still get entries of their own.
  std::string plugin_part = sbs_safe_name(plugin_id, 200) + "-" +
                            fnv1a_hex(std::string(plugin_id) + "/" + std::string(coll) + "/" + std::string(file_id));
  std::string c = sbs_safe_name(coll, 200);
  std::string f = sbs_safe_name(file_id, 200);
  std::string v = "-v" + std::to_string(version);
  // A second hash is added only where replacing characters or the length limit changed a name.
  // Collection maps and file wood at version 3 end in -maps-wood-v3, while file "my wood" ends in
  // -maps-my-wood, a dash, the hash and -v3.
  if (c == coll && f == file_id) return plugin_part + "-" + c + "-" + f + v;
  return plugin_part + "-" + c + "-" + f + "-" + fnv1a_hex(std::string(coll) + "/" + std::string(file_id)) + v;
}

std::optional<fs::path> find_cached_sbsar(const fs::path& folder) {
  std::error_code ec;
  // A folder that does not exist fails here, which is the ordinary cache miss.
  fs::directory_iterator it(folder, ec);
  if (ec) return std::nullopt;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) return std::nullopt;
    std::error_code e2;
    if (!fs::is_regular_file(it->path(), e2)) continue;
    std::string ext = it->path().extension().string();
    // Case is ignored, so Wood.SBSAR counts. The first match in directory order is returned, and
    // that order is unspecified. The .used stamp has no extension by this rule and is passed over.
    if (is_valid_utf8(ext) && ascii_lower(ext) == ".sbsar") return it->path();
  }
  return std::nullopt;
}

void mark_used(const fs::path& folder) {
  std::error_code ec;
  fs::create_directories(folder, ec);
  fs::path stamp = folder / ".used";
  // O_NOFOLLOW makes the open fail if the stamp is a link, so no file elsewhere gets touched. A
  // failure is silent, and the entry then merely looks older to the pruning.
  int fd = ::open(stamp.c_str(), O_WRONLY | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0666);
  if (fd < 0) return;
  // Leaves the access time as it is and sets the modification time to now. Opening an existing
  // stamp would not change its time by itself.
  struct timespec times[2] = {{0, UTIME_OMIT}, {0, UTIME_NOW}};
  (void)::futimens(fd, times);
  ::close(fd);
}

fs::file_time_type last_used_time(const fs::path& folder) {
  bool ok = false;
  auto t = mtime_of(folder / ".used", ok);
  if (ok) return t;
  // Without a readable stamp, the folder's own modification time stands in.
  t = mtime_of(folder, ok);
  if (ok) return t;
  // With no readable time at all the entry counts as last used in 1970, so it sorts as the oldest.
  // The file clock may count from another epoch, hence the conversion from system time.
  return fs::file_time_type::clock::from_sys(std::chrono::system_clock::time_point{});
}

void prune_sbs_cache(const fs::path& cache_dir, const fs::path& keep) {
  std::error_code ec;
  fs::directory_iterator it(cache_dir, ec);
  if (ec) return;
  const auto now = fs::file_time_type::clock::now();
  struct Candidate {
    fs::path path;
    std::uint64_t size;
    fs::file_time_type used;
  };
  std::vector<Candidate> candidates;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    std::error_code e2;
    if (!fs::is_directory(it->path(), e2)) continue;
    std::string name = replace_invalid_utf8(it->path().filename().string());
    // Such a folder is a fetch under way or one left behind, and it goes once it is more than an
    // hour old. A time in the future gives a negative age and leaves it alone. Either way it stays
    // out of the budget sum.
    if (name.starts_with(".partial-")) {
      auto age = now - last_used_time(it->path());
      if (age >= decltype(age)::zero() && std::chrono::duration_cast<std::chrono::seconds>(age).count() > 3600)
        (void)remove_tree(it->path());
      continue;
    }
    candidates.push_back({it->path(), folder_size(it->path()), last_used_time(it->path())});
  }
  std::uint64_t total = 0;
  for (const auto& c : candidates) total += c.size;
  // Longest unused first; entries with equal times keep their directory order.
  std::stable_sort(candidates.begin(), candidates.end(),
                   [](const Candidate& a, const Candidate& b) { return a.used < b.used; });
  for (const auto& c : candidates) {
    // For example, entries of 4, 3 and 2 units, oldest first, with a budget of 6: the total is 9,
    // removing the first brings it to 5, and the loop stops.
    if (total <= kSbsCacheBudget) break;
    // The kept entry stays even if the total then remains over budget, because the caller is about
    // to receive a path inside it.
    if (c.path == keep) continue;
    if (remove_tree(c.path)) continue;  // a failure: the next oldest goes instead
    // Held at zero, as an unsigned subtraction below it would wrap to a huge total and empty the
    // cache.
    total = c.size > total ? 0 : total - c.size;
  }
}

std::expected<std::int64_t, ApiError> current_server_version(const ServerSession& session,
                                                             const std::string& plugin_id, const std::string& coll,
                                                             const std::string& file_id) {
  auto base = ingest::plugin_file_url(session.server_url, plugin_id, coll, file_id);
  if (!base) return std::unexpected(base.error());
  auto client = make_http_client(30);
  if (!client) return std::unexpected(err(ApiErrorCode::Internal, client.error()));
  HttpRequest req;
  req.method = "GET";
  req.url = *base + "/versions";
  with_bearer_header(req, session.token);
  auto res = client->send(req);
  if (!res) return std::unexpected(err(ApiErrorCode::Io, "versions: " + res.error().text));
  const long status = res->status;
  if (status == 404) return std::unexpected(err(ApiErrorCode::NotFound, "server file " + file_id + " not found"));
  if (status == 401 || status == 403)
    return std::unexpected(
        err(ApiErrorCode::PermissionDenied, "versions: server refused (HTTP " + std::to_string(status) + ")"));
  if (status < 200 || status > 299)
    return std::unexpected(err(ApiErrorCode::Internal, "versions: HTTP " + std::to_string(status)));
  auto body = parse_json_strict(res->body);
  if (!body) return std::unexpected(err(ApiErrorCode::Io, "versions body: " + body.error()));
  // The highest v wins wherever it stands in the list: 3, 7, 5 gives 7. Elements of another shape
  // are skipped, and a body without a usable one ends as NotFound.
  std::optional<std::int64_t> best;
  if (body->is_object()) {
    auto vs = body->find("versions");
    if (vs != body->end() && vs->is_array()) {
      for (const auto& e : *vs) {
        if (!e.is_object()) continue;
        auto v = e.find("v");
        if (v == e.end() || !v->is_number_integer()) continue;
        std::int64_t n = 0;
        if (v->is_number_unsigned()) {
          auto u = v->get<std::uint64_t>();
          // Such a number does not fit the signed version type, so it is skipped instead of
          // converted.
          if (u > static_cast<std::uint64_t>(INT64_MAX)) continue;
          n = static_cast<std::int64_t>(u);
        } else {
          n = v->get<std::int64_t>();
        }
        if (!best || n > *best) best = n;
      }
    }
  }
  if (!best) return std::unexpected(err(ApiErrorCode::NotFound, "server file " + file_id + " has no versions"));
  return *best;
}

namespace {

// The member's file name under the cache's own rule.
std::string cache_member_name(const std::string& chosen) {
  std::string name = sbs_safe_name(trim_unicode_ws(chosen), 200);
  // Dashes and dots are stripped at both ends, so the file is not a hidden one: "..wood.sbsar"
  // becomes wood.sbsar. A name made of nothing else becomes member.
  auto first = name.find_first_not_of("-.");
  if (first == std::string::npos) {
    name = "member";
  } else {
    name = name.substr(first, name.find_last_not_of("-.") - first + 1);
  }
  // The cut at 200 characters can lose the extension, and stripping turns ".sbsar" into "sbsar".
  // find_cached_sbsar would not find the file without it.
  if (!ascii_lower(name).ends_with(".sbsar")) name += ".sbsar";
  return ingest::escape_reserved_name(name);
}

std::expected<fs::path, ApiError> extract_first_sbsar(const fs::path& bundle, const fs::path& target,
                                                      bool cache_naming) {
  struct archive* a = archive_read_new();
  archive_read_support_filter_gzip(a);
  archive_read_support_format_tar(a);
  // Frees the reader on each return below; archive_read_free also closes the bundle.
  struct Closer {
    struct archive* a;
    ~Closer() { archive_read_free(a); }
  } closer{a};
  if (archive_read_open_filename(a, bundle.c_str(), 32 * 1024) != ARCHIVE_OK)
    return std::unexpected(err(ApiErrorCode::Io, archive_error_string(a) ? archive_error_string(a) : "unreadable bundle"));
  for (;;) {
    struct archive_entry* e = nullptr;
    int r = archive_read_next_header(a, &e);
    if (r == ARCHIVE_EOF) break;
    if (r != ARCHIVE_OK && r != ARCHIVE_WARN)
      return std::unexpected(err(ApiErrorCode::Io, archive_error_string(a) ? archive_error_string(a) : "bad bundle"));
    // Takes plain files only. A hard link entry refers to another member instead of being a file
    // in its own right, so it is passed over like folders and symbolic links.
    if (archive_entry_filetype(e) != AE_IFREG || archive_entry_hardlink(e) != nullptr) continue;
    const char* raw = archive_entry_pathname(e);
    std::string name = replace_invalid_utf8(raw ? raw : "");
    // Drops the folder part, with either kind of slash, so ../../x.sbsar is reduced to x.sbsar and
    // lands in target.
    if (auto cut = name.find_last_of("/\\"); cut != std::string::npos) name = name.substr(cut + 1);
    if (!ascii_lower(name).ends_with(".sbsar")) continue;
    std::error_code ec;
    // Made only once a member matches, so a bundle without one creates no folder.
    fs::create_directories(target, ec);
    if (ec) return std::unexpected(err(ApiErrorCode::Io, ec.message()));
    std::string file = cache_naming ? cache_member_name(name) : ingest::sanitize_member_name(name, "member");
    fs::path path = ingest::unique_download_path(target, file);
    // A header that gives no size is passed on as 0.
    auto size = archive_entry_size_is_set(e) ? static_cast<std::uint64_t>(archive_entry_size(e)) : 0;
    // Reads from the archive's current entry, so it has to run before the next header is read.
    auto written = ingest::extract_bundle_member(a, path, size);
    if (!written) return std::unexpected(written.error());
    return path;
  }
  return std::unexpected(err(ApiErrorCode::NotFound, "bundle has no .sbsar member"));
}

}  // namespace

std::expected<fs::path, ApiError> fetch_sbsar_into_cache(const ServerSession& session, const std::string& plugin_id,
                                                         const std::string& coll, const std::string& file_id,
                                                         std::optional<std::int64_t> version, const fs::path& target,
                                                         bool cache_naming) {
  auto download = ingest::fetch_server_file(session, plugin_id, coll, file_id, version);
  if (!download) return std::unexpected(download.error());
  auto path = extract_first_sbsar(*download, target, cache_naming);
  // The bundle is removed whether or not the extraction worked, and a failure to remove it does
  // not change the result.
  std::error_code ec;
  fs::remove(*download, ec);
  // Recoded so that NotFound does not have to stand for both a missing server file and a bundle
  // without a fitting member.
  if (!path && path.error().code == ApiErrorCode::NotFound)
    return std::unexpected(err(ApiErrorCode::InvalidArgument, "server file " + file_id + " has no .sbsar member"));
  return path;
}

std::expected<CachedSbsar, ApiError> cached_server_sbsar(const ServerSession& session, const std::string& plugin_id,
                                                         const std::string& coll, const std::string& file_id,
                                                         std::optional<std::int64_t> version) {
  if (auto v = validate_identifier(coll, "collection"); !v) return std::unexpected(v.error());
  if (auto v = validate_identifier(file_id, "fileId"); !v) return std::unexpected(v.error());
  std::int64_t ver = 0;
  if (version) {
    if (*version < 1) return std::unexpected(err(ApiErrorCode::InvalidArgument, "version must be >= 1"));
    ver = *version;
  } else {
    // Without a given version the server is asked on each call, even when the file is already
    // cached, because the version is part of the entry name.
    auto current = current_server_version(session, plugin_id, coll, file_id);
    if (!current) return std::unexpected(current.error());
    ver = *current;
  }
  const std::string name = sbs_entry_name(plugin_id, coll, file_id, ver);
  const fs::path cache = sbs_cache_dir();
  const fs::path entry = cache / name;
  // A cache folder someone else made (or a link) could hand out their files.
  if (auto own = ensure_sbs_cache_dir(); !own) return std::unexpected(own.error());
  if (auto hit = find_cached_sbsar(entry)) {
    mark_used(entry);
    return CachedSbsar{*hit, entry, true};
  }
  // A folder of its own, made here under a name nobody can guess.
  std::string pattern = (cache / (".partial-" + name + "-XXXXXX")).string();
  // mkdtemp replaces the six X characters in place, so pattern holds the real folder name from
  // here on.
  if (::mkdtemp(pattern.data()) == nullptr)
    return std::unexpected(err(ApiErrorCode::Io, pattern + ": " + std::strerror(errno)));
  const fs::path partial = pattern;
  auto fetched = fetch_sbsar_into_cache(session, plugin_id, coll, file_id, ver, partial, true);
  if (!fetched) {
    (void)remove_tree(partial);
    return std::unexpected(fetched.error());
  }
  std::error_code ec;
  // Both names lie in the same cache folder, so the entry appears in one step. If another fetch
  // has filled it meanwhile, the rename fails, this copy is dropped and the lookup below finds the
  // other one.
  fs::rename(partial, entry, ec);
  if (ec) (void)remove_tree(partial);
  // Looked up afresh, since the path in fetched points into the partial folder, which is gone by
  // now.
  auto found = find_cached_sbsar(entry);
  if (!found) return std::unexpected(err(ApiErrorCode::Internal, "cached .sbsar vanished"));
  // Stamped before pruning, which reads the stamps to order the entries.
  mark_used(entry);
  prune_sbs_cache(cache, entry);
  return CachedSbsar{*found, entry, false};
}

}  // namespace tovel::substance
