/*
 * Finds out which graphs, inputs, outputs and presets a package offers. sbs_describe first looks
 * in a small cache in memory, then lets the description reader try the package, and falls back on
 * the text that "sbsrender info" prints, which parse_info_listing turns into the same graph
 * records. The cache is shared between threads under g_cache_mu, which is not held while a package
 * is read or the renderer runs. open_sbsar_asset stands apart: it opens a vault asset and refuses
 * other file types by extension.
 */
#include "sbs_describe.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <sstream>
#include <tuple>

#include "artist_vault/asset_lookup.h"
#include "sbs_render.h"
#include "tovel/core/text.h"
#include "tovel/sbsar/description_reader.h"

namespace tovel::substance {

namespace fs = std::filesystem;

namespace {

constexpr std::chrono::milliseconds kInfoLimit{60000};
constexpr std::size_t kListingCap = 8 * 1024 * 1024;
constexpr std::size_t kCacheEntries = 64;

// Identifies one state of a file. A changed size or modification time makes a new key, so an
// edited package is described again; the nanoseconds tell apart two writes within one second.
struct DescribeKey {
  fs::path path;
  std::uint64_t size = 0;
  std::int64_t modified_secs = 0;
  std::uint32_t modified_nanos = 0;
  bool operator<(const DescribeKey& o) const {
    return std::tie(path, size, modified_secs, modified_nanos) <
           std::tie(o.path, o.size, o.modified_secs, o.modified_nanos);
  }
};

std::mutex g_cache_mu;
// The caller must hold g_cache_mu for as long as it uses the returned reference.
std::map<DescribeKey, SharedDescription>& cache() {
  static std::map<DescribeKey, SharedDescription> m;
  return m;
}

std::string trim(std::string_view s) { return std::string(trim_unicode_ws(s)); }

std::vector<std::string> words_of(std::string_view s) {
  std::vector<std::string> out;
  std::istringstream in{std::string(s)};
  for (std::string w; in >> w;) out.push_back(w);
  return out;
}

// Maps a type word of the listing to the fields of an input: "FLOAT3" gives "float3" with three
// components that are not integers. Text, font and image inputs have 0 components.
struct InfoType {
  const char* keyword;
  const char* type;
  unsigned components;
  bool integer;
};
constexpr InfoType kInfoTypes[] = {
    {"FLOAT1", "float", 1, false},  {"FLOAT2", "float2", 2, false}, {"FLOAT3", "float3", 3, false},
    {"FLOAT4", "float4", 4, false}, {"INTEGER1", "int", 1, true},   {"INTEGER2", "int2", 2, true},
    {"INTEGER3", "int3", 3, true},  {"INTEGER4", "int4", 4, true},  {"STRING", "string", 0, false},
    {"FONT", "string", 0, false},   {"IMAGE", "image", 0, false},
};

// The renderer's listing of a package the reader refused.
std::expected<std::vector<sbsar::SbsGraph>, ApiError> info_fallback(const fs::path& path, int keep_fd,
                                                                    const std::string& why) {
  auto program = find_sbsrender();
  if (!program)
    return std::unexpected(sbs_error(ApiErrorCode::InvalidArgument, "cannot read the .sbsar description (" + why +
                                                                         ") and sbsrender is not installed"));
  // A fresh file of our own under a name nobody can guess: never one
  // planted in the shared folder.
  std::error_code made;
  fs::create_directories(sbs_tmp_root(), made);
  std::string pattern = (sbs_tmp_root() / "tovel-sbs-info-XXXXXX.txt").string();
  // The 4 is the length of ".txt", the part after the six X's. The call writes the chosen name
  // back into `pattern`, so `listing` can only be taken afterwards. A folder that could not be
  // created above shows up here as a failed open.
  int fd = ::mkostemps(pattern.data(), 4, O_CLOEXEC);
  if (fd < 0) return std::unexpected(sbs_error(ApiErrorCode::Io, pattern + ": " + std::strerror(errno)));
  const fs::path listing = pattern;
  // Wrapped in a lambda so that each way out, error or not, passes the one removal of the listing
  // below. The parent closes its descriptor as soon as the child is started or the start is given
  // up.
  auto result = [&]() -> std::expected<std::string, ApiError> {
    tools::SpawnOptions spawn{.null_stdio = true, .stdout_to = fd, .own_group = true};
    if (keep_fd >= 0) spawn.keep_fds.push_back(keep_fd);
    std::vector<std::string> args = {"info", "--input", path.string()};
    PackageNames names;
    if (auto named = names.name(args, spawn.keep_fds); !named) {
      ::close(fd);
      return std::unexpected(named.error());
    }
    auto spawned = tools::spawn_child(program->string(), args, spawn);
    ::close(fd);
    if (!spawned) return std::unexpected(sbs_error(ApiErrorCode::Io, spawned.error()));
    tools::Child child = *spawned;
    auto status = wait_sbsrender(child, kInfoLimit, nullptr);
    if (!status) return std::unexpected(status.error());
    // Checked before the listing is read, so the partial text of a failed run is never parsed.
    if (!status->success()) return std::unexpected(sbs_error(ApiErrorCode::Internal, "sbsrender info failed"));
    auto text = read_whole_file(listing);
    if (!text) return std::unexpected(text.error());
    if (text->size() > kListingCap) text->resize(kListingCap);
    if (!is_valid_utf8(*text))
      return std::unexpected(sbs_error(ApiErrorCode::Io, "stream did not contain valid UTF-8"));
    return text;
  }();
  std::error_code ec;
  fs::remove(listing, ec);
  if (!result) return std::unexpected(result.error());
  auto graphs = parse_info_listing(*result);
  // Success on this path means at least one graph. The reader's result gets no such test, which is
  // why sbs_cook checks for an empty list itself.
  if (graphs.empty())
    return std::unexpected(sbs_error(ApiErrorCode::Internal, "sbsrender info described no graph (" + why + ")"));
  return graphs;
}

}  // namespace

std::vector<sbsar::SbsGraph> parse_info_listing(std::string_view text) {
  std::vector<sbsar::SbsGraph> graphs;
  std::size_t pos = 0;
  // A last line without a newline is still read: in "A\nB" the second round starts at 2, finds no
  // newline and sets pos to 4, past the size of 3, which ends the loop.
  while (pos <= text.size()) {
    auto nl = text.find('\n', pos);
    std::string line = trim(text.substr(pos, nl == std::string_view::npos ? std::string_view::npos : nl - pos));
    pos = nl == std::string_view::npos ? text.size() + 1 : nl + 1;
    if (line.starts_with("GRAPH-URL ")) {
      sbsar::SbsGraph g;
      g.url = trim(std::string_view(line).substr(10));
      g.label = sbsar::label_from_url(g.url);
      graphs.push_back(std::move(g));
      continue;
    }
    // Input, output and preset lines belong to the latest GRAPH-URL line; those before the first
    // one are ignored.
    if (graphs.empty()) continue;
    auto& g = graphs.back();
    if (line.starts_with("INPUT ")) {
      auto w = words_of(std::string_view(line).substr(6));
      if (w.size() < 2) continue;
      // "INPUT tiling FLOAT2" adds a float2 input with "tiling" as both id and label. A type word
      // outside the table adds nothing.
      for (const auto& t : kInfoTypes) {
        if (w[1] != t.keyword) continue;
        sbsar::SbsInput in;
        in.id = w[0];
        in.label = w[0];
        in.type = t.type;
        in.components = t.components;
        in.integer = t.integer;
        in.default_value = sbsar::parse_value(in.type, in.components, in.integer, std::nullopt);
        g.inputs.push_back(std::move(in));
        break;
      }
    } else if (line.starts_with("OUTPUT ")) {
      auto w = words_of(std::string_view(line).substr(7));
      if (w.empty()) continue;
      // The second word is the usage; when it is missing, the id stands in for it.
      g.outputs.push_back({w[0], sbsar::sbs_usage_name(w.size() > 1 ? w[1] : w[0]), w[0]});
    } else if (line.starts_with("PRESET ")) {
      sbsar::SbsPreset p;
      // Takes the whole rest of the line, not its words, so a label with spaces such as "Old Oak"
      // stays in one piece.
      p.label = trim(std::string_view(line).substr(7));
      g.presets.push_back(std::move(p));
    }
  }
  return graphs;
}

std::expected<SharedDescription, ApiError> sbs_describe(const fs::path& path, int given_fd) {
  // An open descriptor takes precedence: both the stat and the reading go to that file. The cache
  // key still uses `path`, because a descriptor number changes between calls and is reused for
  // other files.
  const fs::path source = given_fd >= 0 ? fs::path("/dev/fd/" + std::to_string(given_fd)) : path;
  struct stat st {};
  if ((given_fd >= 0 ? ::fstat(given_fd, &st) : ::stat(path.c_str(), &st)) != 0)
    return std::unexpected(sbs_error(ApiErrorCode::Io, std::strerror(errno)));
  DescribeKey key{path, static_cast<std::uint64_t>(st.st_size), static_cast<std::int64_t>(st.st_mtim.tv_sec),
                  static_cast<std::uint32_t>(st.st_mtim.tv_nsec)};
  {
    // The lock ends with this block, so a slow read does not hold up other packages. Two threads
    // may therefore describe the same file at once; the later one simply replaces the entry.
    std::lock_guard lock(g_cache_mu);
    if (auto it = cache().find(key); it != cache().end()) return it->second;
  }
  auto d = std::make_shared<sbsar::SbsDescription>();
  // Same upper limit as the size check in sbs_cook.
  d->max_size_log2 = 13;
  std::expected<std::vector<sbsar::SbsGraph>, std::string> read;
  int fd = ::open(source.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    // Not final yet: the text becomes the reason that info_fallback puts in its own errors.
    read = std::unexpected(std::string(std::strerror(errno)));
  } else {
    read = sbsar::read_sbsar_description(fd);
    ::close(fd);
  }
  if (read) {
    d->graphs = std::move(*read);
    d->source = "xml";
  } else {
    auto graphs = info_fallback(source, given_fd, read.error());
    // Failures are not cached, so the next call tries again.
    if (!graphs) return std::unexpected(graphs.error());
    d->graphs = std::move(*graphs);
    d->source = "sbsrender";
  }
  SharedDescription shared = d;
  std::lock_guard lock(g_cache_mu);
  // A full cache is emptied as a whole: with 64 entries stored, the next new one leaves just
  // itself. Descriptions already handed out live on through their shared pointers.
  if (cache().size() >= kCacheEntries) cache().clear();
  cache()[key] = shared;
  return shared;
}

std::size_t describe_cache_size() {
  std::lock_guard lock(g_cache_mu);
  return cache().size();
}

std::expected<vault::OpenedAsset, ApiError> open_sbsar_asset(App& app, const std::string& plugin_id,
                                                             const std::string& asset_id) {
  auto p = vault::open_asset_file(app, plugin_id, asset_id);
  if (!p) return std::unexpected(p.error());
  fs::path path(p->path);
  // The text after the last "." of the file name (so ".sbsar" counts too).
  const std::string name = path.filename().string();
  const auto dot = name.rfind('.');
  std::string ext = dot == std::string::npos ? std::string() : name.substr(dot + 1);
  std::string lower;
  // Folds ASCII letters only, whatever the locale: "Wood.SBSAR" passes, while "wood.sbsar.bak" has
  // the extension "bak" and is refused.
  for (char c : ext) lower += static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
  if (lower != "sbsar" || !is_valid_utf8(ext))
    return std::unexpected(sbs_error(ApiErrorCode::InvalidArgument, "asset " + asset_id + " is not a .sbsar"));
  // Moves the result out, so the open descriptor passes to the caller along with the path.
  return std::move(*p);
}

}  // namespace tovel::substance
