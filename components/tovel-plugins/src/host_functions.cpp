// The 25 host functions a chip module imports, and the frame they share:
// read the parameter blocks, decode the request, check the grant, act, write
// the reply into a new block. Any failure ends the module's call.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <limits>
#include <sstream>

#include "tovel/assets/hash.h"
#include "tovel/assets/model_stats.h"
#include "tovel/assets/sniff.h"
#include "tovel/assets/thumb.h"
#include "tovel/caps/blob_pool.h"

#include "tovel/caps/data_store.h"
#include "tovel/core/log.h"
#include "tovel/core/text.h"
#include "tovel/core/unique_fd.h"
#include "tovel/plugins/engine.h"
#include "tovel/plugins/record.h"
#include "tovel/stores/store_io.h"

namespace tovel::plugins {

namespace fs = std::filesystem;

namespace {

using wasm::BlockMemory;
using Result = std::expected<std::uint64_t, std::string>;

// Each function's own copy of the context, behind its own lock.
struct Locked {
  std::mutex mu;
  // A snapshot taken when the functions are made, so later changes to the caller's context do not
  // reach it. The bus and the services are held by pointer, so the copies share them.
  HostContext ctx;
};

// Copies the text out of the block, so it stays valid whatever happens to the block later. Handle
// 0 reads as empty text and passes; an unknown handle fails with the wording of BlockMemory::read.
std::expected<std::string, std::string> text_param(const BlockMemory& mem, std::uint64_t h) {
  auto bytes = mem.read(h);
  if (!bytes) return std::unexpected(bytes.error());
  if (!is_valid_utf8(*bytes)) return std::unexpected("invalid utf-8 in block " + std::to_string(h));
  return std::string(*bytes);
}

// Empty bytes give handle 0, so a function that must tell an empty answer from no answer has to
// send some text, such as null or [].
Result reply(BlockMemory& mem, std::string_view bytes) { return mem.alloc_copy(bytes); }

// The capability is looked up as one whole name. Bodies build that name from the request where it
// depends on it, for example fs:read: followed by the alias, and must call this before they act.
std::expected<void, std::string> require_grant(const HostContext& ctx, const std::string& cap) {
  if (ctx.grants.contains(cap)) return {};
  return std::unexpected("capability '" + cap + "' not granted to plugin '" + ctx.plugin_id + "'");
}

std::string bad_request(std::string_view short_name, std::string_view why) {
  return std::string(short_name) + ": bad request: " + std::string(why);
}

// Parses the request text and opens it as the named record (an object, or an
// array of the fields in order).
std::expected<Fields, std::string> decode(std::string_view short_name, const std::string& text, Json& holder,
                                          std::string_view record, std::vector<std::string_view> names) {
  auto j = parse_json_strict(text);
  if (!j) return std::unexpected(bad_request(short_name, j.error()));
  // The parsed value moves into the caller's holder before the record is opened on it, because a
  // local would be gone when this function returns. tovel_notify_send also passes the holder on as
  // the whole request.
  holder = std::move(*j);
  auto f = Fields::open(holder, record, std::move(names), /*allow_array=*/true);
  if (!f) return std::unexpected(bad_request(short_name, f.error()));
  return f;
}

// Gives a failed field read the same wording as a failed decode, so a missing alias in fs_stat
// reads "fs_stat: bad request: " and then the reason. A good value passes through unchanged.
template <class T>
std::expected<T, std::string> field(std::string_view short_name, std::expected<T, std::string> v) {
  if (!v) return std::unexpected(bad_request(short_name, v.error()));
  return v;
}

// Sorting the keys makes equal values give equal text, whatever order they were built in. A value
// that cannot be encoded becomes null here; bodies that must report such a failure call to_compact
// themselves.
std::string compact(const Json& v) {
  auto t = to_compact(caps::sorted_keys(v));
  return t ? *t : std::string("null");
}

// Declares var in the current scope, or returns the error from the enclosing function, which must
// therefore return an expected with a text error. It expands to several statements, so it cannot
// be the unbraced body of an if or a loop, and a name can be used once in a scope.
#define HF_TRY(var, expr)                                \
  auto var##_r = (expr);                                 \
  if (!var##_r) return std::unexpected(var##_r.error()); \
  auto var = std::move(*var##_r)

// For results whose value is not needed. The do-while makes it a single statement, so it can be
// the unbraced body of a loop, as in token_req, and _r stays inside it, so it can be repeated in
// one scope.
#define HF_CHECK(expr)                          \
  do {                                          \
    auto _r = (expr);                           \
    if (!_r) return std::unexpected(_r.error()); \
  } while (0)

// ---- key-value file: <plugins-data>/<id>.json, a flat map of texts ----

Json kv_load(const fs::path& file) {
  // An absent file, text that is not JSON and JSON that is not an object are all read as an empty
  // map, so a chip that has stored nothing yet gets no value instead of a trap.
  std::ifstream in(file, std::ios::binary);
  if (!in) return Json::object();
  std::stringstream ss;
  ss << in.rdbuf();
  auto j = parse_json_strict(ss.str());
  if (!j || !j->is_object()) return Json::object();
  return std::move(*j);
}

// The suffix is joined to the id as text, so an id with dots keeps all its parts: a.b gives
// a.b.json, where replacing the extension would give a.json.
fs::path kv_file(const HostContext& ctx) { return ctx.plugins_data_root / (ctx.plugin_id + ".json"); }

// ---- files inside folder roots ----

inline constexpr std::uint64_t kReadChunkCap = 65536;
// Used when the request names no maxEdge. It bypasses the clamp in tovel_assets_thumb, so it has
// to stay within 16 to 2048 itself.
inline constexpr std::uint32_t kDefaultThumbEdge = 512;

// Takes the number as an argument, so callers must pass errno directly after the failed call,
// before another call can change it.
std::string errno_text(int err) { return os_error_text(std::error_code(err, std::generic_category())); }

// Changes A to Z only, whatever the locale, so the bytes of multi-byte UTF-8 characters are left
// intact.
std::string ascii_lower(std::string s) {
  for (char& ch : s) {
    if (ch >= 'A' && ch <= 'Z') ch = static_cast<char>(ch - 'A' + 'a');
  }
  return s;
}

// The probe's extension comes from the chip's own rel: the text after its
// last dot, or all of it when it has none (then refused as unsupported).
std::string ext_of_rel(std::string_view rel) {
  // The dot is searched for in the whole rel, not just its last part: a/B.PNG gives png, README
  // gives readme, and v1.2/file gives 2/file. A trailing dot gives an empty extension.
  auto dot = rel.rfind('.');
  return ascii_lower(std::string(dot == std::string_view::npos ? rel : rel.substr(dot + 1)));
}

// Resolves the file, refuses a cloud placeholder before anything opens it
// (opening one would download it; an unopenable placeholder is still one),
// then opens it beneath its root: a regular file for reading, anything else
// pinned for its status.
std::expected<caps::RootFile, std::string> open_for_read(const HostContext& c, const std::string& alias,
                                                         const std::string& rel) {
  auto canon = c.fs_roots.resolve(alias, rel);
  if (!canon) return std::unexpected(caps::to_text(canon.error()));
  if (auto h = caps::ensure_hydrated(*canon); !h) return std::unexpected(caps::to_text(h.error()));
  // The open starts again from alias and rel, not from canon, which served only the placeholder
  // test.
  auto file = c.fs_roots.open(alias, rel);
  if (!file) return std::unexpected(caps::to_text(file.error()));
  return std::move(*file);
}

// The path through which a reader reaches the opened file. A folder is
// handed on, so each function answers its own words for reading one; a FIFO,
// device or socket is not, since opening it could wait for a writer forever.
std::expected<fs::path, std::string> content_path(const caps::RootFile& file) {
  if (!file.is_dir() && !S_ISREG(file.status().st_mode)) return std::unexpected(std::string("not a regular file"));
  // The path leads to the file already opened, so callers keep the RootFile in scope until their
  // reader has finished.
  return file.fd_path();
}

// ---- the functions ----

using Body = std::function<Result(HostContext&, BlockMemory&, std::span<const std::uint64_t>)>;
using TokenWork = Result (*)(HostContext&, BlockMemory&, const std::string& alias, const std::string& rel);

// One row of the import table. A body may index its arguments only below params, and the number it
// returns on success is ignored when results is 0. Name and counts are what modules link against,
// so changing them breaks existing chips.
struct Def {
  const char* name;
  unsigned params;
  unsigned results;
  Body body;
};

// Builds the table that all instances share. Bodies therefore keep no plug-in state of their own:
// whatever differs between plug-ins comes in through the HostContext. Where the capability name
// depends on the request, as with an alias or a topic, the request is decoded before the grant
// check; the data functions need the fixed data:doc and check it before they parse.
std::vector<Def> definitions() {
  std::vector<Def> d;

  // Needs no grant. The plug-in id is put before the message, so log lines can be told apart by
  // chip.
  d.push_back({"tovel_log", 1, 0, [](HostContext& c, BlockMemory& m, std::span<const std::uint64_t> a) -> Result {
                 HF_TRY(msg, text_param(m, a[0]));
                 log_info("plugin", "[" + c.plugin_id + "] " + msg);
                 return 0;
               }});

  d.push_back({"tovel_kv_get", 1, 1, [](HostContext& c, BlockMemory& m, std::span<const std::uint64_t> a) -> Result {
                 HF_TRY(key, text_param(m, a[0]));
                 HF_CHECK(require_grant(c, "kv"));
                 Json map = kv_load(kv_file(c));
                 auto it = map.find(key);
                 // A missing key gives handle 0, not a failure. A stored empty text also ends as
                 // 0, through reply.
                 if (it == map.end()) return 0;
                 // Texts go out bare and other JSON values as compact JSON: a stored "a" is
                 // answered as a without quotes, and a stored number 5 as 5. kv_set itself writes
                 // only texts.
                 return reply(m, it->is_string() ? it->get<std::string>() : compact(*it));
               }});

  d.push_back({"tovel_kv_set", 2, 0, [](HostContext& c, BlockMemory& m, std::span<const std::uint64_t> a) -> Result {
                 HF_TRY(key, text_param(m, a[0]));
                 HF_TRY(value, text_param(m, a[1]));
                 HF_CHECK(require_grant(c, "kv"));
                 fs::path file = kv_file(c);
                 Json map = kv_load(file);
                 // Adds the key or replaces its value. The value is stored as a JSON string even
                 // when it looks like JSON, so kv_get gives back exactly the text that was set.
                 map[key] = value;
                 std::error_code ec;
                 // The error code is not looked at here: if the folder could not be made, the
                 // write below fails and reports it.
                 fs::create_directories(file.parent_path(), ec);
                 // Through a temporary sibling: a crash leaves the old map, never half of one.
                 auto w = write_atomic(file, compact(map));
                 // A system error number, when there is one, is turned into the system's text;
                 // otherwise the writer's own detail is used.
                 if (!w) return std::unexpected("kv write: " + (w.error().error ? os_error_text(w.error().error) : w.error().detail));
                 return 0;
               }});

  d.push_back({"tovel_store_read", 1, 1, [](HostContext& c, BlockMemory& m, std::span<const std::uint64_t> a) -> Result {
                 HF_TRY(kind, text_param(m, a[0]));
                 // Each kind has its own capability: reading the kind notes needs
                 // store:notes:read. The kind is checked before the services see it.
                 HF_CHECK(require_grant(c, "store:" + kind + ":read"));
                 HF_TRY(text, c.services->store_read(kind));
                 return reply(m, text);
               }});

  d.push_back({"tovel_llm_generate", 1, 1, [](HostContext& c, BlockMemory& m, std::span<const std::uint64_t> a) -> Result {
                 HF_TRY(req, text_param(m, a[0]));
                 HF_CHECK(require_grant(c, "llm"));
                 // The request goes to the services as it came, checked only for UTF-8; its format
                 // is theirs to judge.
                 HF_TRY(text, c.services->llm_generate(req));
                 return reply(m, text);
               }});

  d.push_back({"tovel_emit", 1, 0, [](HostContext& c, BlockMemory& m, std::span<const std::uint64_t> a) -> Result {
                 HF_TRY(text, text_param(m, a[0]));
                 HF_CHECK(require_grant(c, "events"));
                 auto j = parse_json_strict(text);
                 // Text that is not JSON is sent on as a JSON string instead of failing, so the
                 // payload hello arrives as "hello", while an object arrives with its keys sorted.
                 c.services->emit(c.plugin_id, j ? caps::sorted_keys(*j) : Json(text));
                 return 0;
               }});

  d.push_back({"tovel_notify_send", 1, 1, [](HostContext& c, BlockMemory& m, std::span<const std::uint64_t> a) -> Result {
                 HF_TRY(text, text_param(m, a[0]));
                 Json holder;
                 HF_TRY(f, decode("notify_send", text, holder, "NotifySendReq", {"to"}));
                 HF_TRY(to, field("notify_send", f.opt_string("to")));
                 std::string t(trim_unicode_ws(to.value_or("")));
                 // The recipient decides which capability is needed. An absent, blank or "@me"
                 // recipient needs notify:self, "@team" needs notify:team, and anything else, such
                 // as "@design", needs notify:targeted.
                 std::string scope = (t.empty() || t == "@me") ? "self" : t == "@team" ? "team" : "targeted";
                 HF_CHECK(require_grant(c, "notify:" + scope));
                 // The services get the whole request as parsed, not the trimmed recipient used
                 // for the scope above. Success answers handle 0, which the module reads as empty.
                 HF_CHECK(c.services->notify(c.plugin_id, holder));
                 return 0;
               }});

  // Makes the body for functions whose request is just an alias and a rel. It decodes both, checks
  // the extra grants and then the read grant of that alias, and only then runs the work, so the
  // work need not check grants again. TokenWork is a plain function pointer, so the lambdas passed
  // in cannot capture anything. The grant names are kept as pointers and must be string literals,
  // which live as long as the table.
  auto token_req = [](const char* short_name, std::vector<const char*> grants, TokenWork work) {
    return [short_name, grants, work](HostContext& c, BlockMemory& m, std::span<const std::uint64_t> a) -> Result {
      HF_TRY(text, text_param(m, a[0]));
      Json holder;
      HF_TRY(f, decode(short_name, text, holder, "TokenReq", {"alias", "rel"}));
      HF_TRY(alias, field(short_name, f.req_string("alias")));
      HF_TRY(rel, field(short_name, f.req_string("rel")));
      for (const char* g : grants) HF_CHECK(require_grant(c, g));
      HF_CHECK(require_grant(c, "fs:read:" + alias));
      return work(c, m, alias, rel);
    };
  };

  d.push_back({"tovel_fs_scan", 1, 1, [](HostContext& c, BlockMemory& m, std::span<const std::uint64_t> a) -> Result {
                 HF_TRY(text, text_param(m, a[0]));
                 Json holder;
                 HF_TRY(f, decode("fs_scan", text, holder, "ScanReq", {"alias", "opts"}));
                 HF_TRY(alias, field("fs_scan", f.req_string("alias")));
                 std::vector<std::string> exts;
                 std::optional<std::uint64_t> max;
                 // The options may be missing altogether. Then exts stays empty and max stays
                 // unset, and both reach scan_root that way; an explicit maxEntries of 0 is passed
                 // as 0, not as unset.
                 HF_TRY(opts, field("fs_scan", f.opt_record("opts", "ScanOptions", {"exts", "maxEntries"}, true)));
                 if (opts) {
                   HF_TRY(e, field("fs_scan", opts->strings("exts", /*null_is_absent=*/true)));
                   HF_TRY(mx, field("fs_scan", opts->opt_u64("maxEntries")));
                   exts = std::move(e);
                   max = mx;
                 }
                 // The alias comes from the request, so this check has to wait until decoding is
                 // done, but it must come before the scan touches the folder.
                 HF_CHECK(require_grant(c, "fs:read:" + alias));
                 // Lower-cased so that a chip may ask for PNG or png alike.
                 for (auto& e : exts) e = ascii_lower(e);
                 auto entries = caps::scan_root(c.fs_roots, alias, exts, max);
                 if (!entries) return std::unexpected(caps::to_text(entries.error()));
                 Json arr = Json::array();
                 for (const auto& e : *entries) {
                   Json o = Json::object();
                   o["rel"] = e.rel;
                   o["sizeBytes"] = e.size_bytes;
                   o["mtimeMs"] = e.mtime_ms;
                   o["ext"] = e.ext;
                   o["hydration"] = e.placeholder ? "placeholder" : "hydrated";
                   arr.push_back(std::move(o));
                 }
                 // Encoded directly rather than through compact, which would answer null on a
                 // failure and hide that the listing was lost.
                 auto t = to_compact(arr);
                 if (!t) return std::unexpected("fs_scan: encode: " + t.error());
                 return reply(m, *t);
               }});

  d.push_back({"tovel_fs_stat", 1, 1,
               token_req("fs_stat", {}, [](HostContext& c, BlockMemory& m, const std::string& alias,
                                          const std::string& rel) -> Result {
                 // Status only: the file is pinned, never opened for reading.
                 auto file = c.fs_roots.open(alias, rel, /*for_read=*/false);
                 // There is no hydration check as in open_for_read: a placeholder is a valid
                 // subject here, and its state is part of the answer below.
                 if (!file) return std::unexpected(caps::to_text(file.error()));
                 // A reference into the opened file, so file must outlive the uses of st below.
                 const struct stat& st = file->status();
                 Json o = Json::object();
                 // The system's size type is signed; the cast makes the JSON number an unsigned
                 // one.
                 o["sizeBytes"] = static_cast<std::uint64_t>(st.st_size);
                 o["mtimeMs"] = caps::mtime_ms(st.st_mtim.tv_sec, st.st_mtim.tv_nsec);
                 o["isDir"] = file->is_dir();
                 o["hydration"] = caps::placeholder_state(file->path(), 0) ? "placeholder" : "hydrated";
                 auto t = to_compact(o);
                 if (!t) return std::unexpected("fs_stat: encode: " + t.error());
                 return reply(m, *t);
               })});

  d.push_back({"tovel_fs_read_chunk", 1, 1, [](HostContext& c, BlockMemory& m, std::span<const std::uint64_t> a) -> Result {
                 HF_TRY(text, text_param(m, a[0]));
                 Json holder;
                 HF_TRY(f, decode("fs_read_chunk", text, holder, "ChunkReq", {"alias", "rel", "offset", "len"}));
                 HF_TRY(alias, field("fs_read_chunk", f.req_string("alias")));
                 HF_TRY(rel, field("fs_read_chunk", f.req_string("rel")));
                 HF_TRY(offset, field("fs_read_chunk", f.opt_u64("offset")));
                 HF_TRY(len, field("fs_read_chunk", f.req_u64("len")));
                 HF_CHECK(require_grant(c, "fs:read:" + alias));
                 // Checked before the file is opened and before a buffer of this length is made,
                 // so a request cannot demand a huge allocation. A len of 65536 passes and 65537
                 // is refused.
                 if (len > kReadChunkCap) {
                   return std::unexpected("denied: readChunk len " + std::to_string(len) + " exceeds the " +
                                          std::to_string(kReadChunkCap) + "-byte hard cap");
                 }
                 HF_TRY(file, open_for_read(c, alias, rel));
                 auto at = content_path(file);
                 if (!at) return std::unexpected("io: " + at.error());
                 // A folder is pinned only; it is opened here as any reader
                 // would, and its read fails in the system's words.
                 UniqueFd dir_fd(file.is_dir() ? ::open(at->c_str(), O_RDONLY | O_CLOEXEC) : -1);
                 if (file.is_dir() && dir_fd.get() < 0) return std::unexpected("io: " + errno_text(errno));
                 // fd is only borrowed. A folder's descriptor belongs to dir_fd and a regular
                 // file's to file; both stay in scope until the reading is done.
                 int fd = file.is_dir() ? dir_fd.get() : file.fd();
                 // An offset the system cannot seek to (above the largest
                 // file offset) fails as that seek does.
                 std::uint64_t pos = offset.value_or(0);
                 if (pos > static_cast<std::uint64_t>(std::numeric_limits<off_t>::max())) {
                   return std::unexpected("io: " + errno_text(EINVAL));
                 }
                 // The file is opened afresh for each call, so no position carries over: a chip
                 // reading in sequence has to pass the next offset itself.
                 if (::lseek(fd, static_cast<off_t>(pos), SEEK_SET) < 0) return std::unexpected("io: " + errno_text(errno));
                 std::string buf(len, '\0');
                 std::size_t got = 0;
                 // A read may give fewer bytes than asked, so it repeats until len is reached or
                 // the file ends. For a 100-byte file with offset 90 and len 20, the first read
                 // gives 10, the next gives 0, and 10 bytes are answered. A read interrupted by a
                 // signal is tried again.
                 while (got < len) {
                   ssize_t n = ::read(fd, buf.data() + got, len - got);
                   if (n < 0 && errno == EINTR) continue;
                   if (n < 0) return std::unexpected("io: " + errno_text(errno));
                   if (n == 0) break;
                   got += static_cast<std::size_t>(n);
                 }
                 // Handle 0 tells the chip that nothing was left at this offset; a len of 0 ends
                 // here too.
                 if (got == 0) return 0;
                 // Cuts off the zero bytes the buffer was filled with beyond what was read, so
                 // they are not taken for file content.
                 buf.resize(got);
                 return reply(m, buf);
               }});

  d.push_back({"tovel_assets_hash", 1, 1,
               token_req("assets_hash", {"assets:hash"}, [](HostContext& c, BlockMemory& m, const std::string& alias,
                                                            const std::string& rel) -> Result {
                 HF_TRY(file, open_for_read(c, alias, rel));
                 auto at = content_path(file);
                 if (!at) return std::unexpected("assets_hash: " + at.error());
                 // Hashes through the path of the opened file, so the placeholder and file type
                 // checks above apply to what is read.
                 auto h = assets::hash_file_hex(*at);
                 if (!h) return std::unexpected("assets_hash: " + h.error());
                 return reply(m, *h);
               })});

  d.push_back({"tovel_assets_sniff", 1, 1,
               token_req("assets_sniff", {"assets:sniff"}, [](HostContext& c, BlockMemory& m, const std::string& alias,
                                                              const std::string& rel) -> Result {
                 HF_TRY(file, open_for_read(c, alias, rel));
                 auto at = content_path(file);
                 if (!at) return std::unexpected("sniff: " + at.error());
                 // The extension is worked out from the chip's rel and passed separately, since
                 // the path given here is the one from content_path and not the name the chip
                 // used.
                 auto info = assets::sniff(*at, ext_of_rel(rel));
                 if (!info) return std::unexpected(info.error());
                 // No finding is a normal answer, the JSON text null, so the chip can tell it from
                 // a failure, which would end its call.
                 if (!*info) return reply(m, "null");
                 return reply(m, compact(assets::to_json(*info)));
               })});

  d.push_back({"tovel_assets_model_stats", 1, 1,
               token_req("assets_model_stats", {"assets:sniff"},
                         [](HostContext& c, BlockMemory& m, const std::string& alias, const std::string& rel) -> Result {
                           HF_TRY(file, open_for_read(c, alias, rel));
                           auto at = content_path(file);
                           if (!at) return std::unexpected("model_stats: " + at.error());
                           // Runs under the same assets:sniff grant as tovel_assets_sniff; a chip
                           // needs no separate one for model statistics.
                           auto stats = assets::model_stats(*at, ext_of_rel(rel));
                           if (!stats) return std::unexpected(stats.error());
                           return reply(m, compact(assets::to_json(*stats)));
                         })});

  d.push_back({"tovel_assets_thumb", 1, 1, [](HostContext& c, BlockMemory& m, std::span<const std::uint64_t> a) -> Result {
                 HF_TRY(text, text_param(m, a[0]));
                 Json holder;
                 HF_TRY(f, decode("assets_thumb", text, holder, "ThumbReq", {"alias", "rel", "maxEdge"}));
                 HF_TRY(alias, field("assets_thumb", f.req_string("alias")));
                 HF_TRY(rel, field("assets_thumb", f.req_string("rel")));
                 HF_TRY(edge, field("assets_thumb", f.opt_u32("maxEdge")));
                 HF_CHECK(require_grant(c, "assets:thumb"));
                 HF_CHECK(require_grant(c, "fs:read:" + alias));
                 // A requested edge is brought into range, not refused: 5 becomes 16 and 5000
                 // becomes 2048. An absent one gives 512.
                 std::uint32_t max_edge = edge ? std::clamp<std::uint32_t>(*edge, 16, 2048) : kDefaultThumbEdge;
                 HF_TRY(file, open_for_read(c, alias, rel));
                 auto at = content_path(file);
                 if (!at) return std::unexpected("io: " + at.error());
                 // make_thumb needs the content hash as an argument, so the file is hashed first,
                 // on every request.
                 auto hash = assets::hash_file_hex(*at);
                 if (!hash) return std::unexpected("io: " + hash.error());
                 auto thumb = assets::make_thumb(*at, ext_of_rel(rel), *hash, max_edge, c.blobs_dir);
                 if (!thumb) return std::unexpected("io: " + thumb.error());
                 // A view into thumb->rel, so thumb has to live until reply has copied the name
                 // into a block.
                 std::string_view name = thumb->rel;
                 // Only the last part is answered: x/y.png gives y.png, and a name without a slash
                 // is kept whole.
                 if (auto slash = name.rfind('/'); slash != std::string_view::npos) name = name.substr(slash + 1);
                 return reply(m, name);
               }});

  d.push_back({"tovel_blob_put", 2, 1, [](HostContext& c, BlockMemory& m, std::span<const std::uint64_t> a) -> Result {
                 // Read as raw bytes, not with text_param, because a blob may hold anything,
                 // including invalid UTF-8. The result is a view into the module's block, so
                 // nothing may free that block before blob_put returns.
                 HF_TRY(bytes, m.read(a[0]));
                 HF_TRY(ext, text_param(m, a[1]));
                 HF_CHECK(require_grant(c, "blob:write"));
                 auto data = std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size());
                 auto id = caps::blob_put(c.blobs_dir, data, ext);
                 if (!id) return std::unexpected(caps::to_text(id.error()));
                 return reply(m, *id);
               }});

  d.push_back({"tovel_data_put", 1, 0, [](HostContext& c, BlockMemory& m, std::span<const std::uint64_t> a) -> Result {
                 HF_TRY(text, text_param(m, a[0]));
                 HF_CHECK(require_grant(c, "data:doc"));
                 Json holder;
                 HF_TRY(f, decode("data_put", text, holder, "DataPutReq", {"collection", "id", "body"}));
                 HF_TRY(collection, field("data_put", f.req_string("collection")));
                 HF_TRY(id, field("data_put", f.req_string("id")));
                 HF_TRY(body, field("data_put", f.req_value("body")));
                 // The plug-in id comes from the context and never from the request, so a chip has
                 // no way to name another plug-in's documents. The other data functions do the
                 // same.
                 auto r = caps::DataStore::put(c.plugins_data_root, c.plugin_id, collection, id, body);
                 if (!r) return std::unexpected(caps::to_text(r.error()));
                 return 0;
               }});

  d.push_back({"tovel_data_get", 1, 1, [](HostContext& c, BlockMemory& m, std::span<const std::uint64_t> a) -> Result {
                 HF_TRY(text, text_param(m, a[0]));
                 HF_CHECK(require_grant(c, "data:doc"));
                 Json holder;
                 HF_TRY(f, decode("data_get", text, holder, "DataKeyReq", {"collection", "id"}));
                 HF_TRY(collection, field("data_get", f.req_string("collection")));
                 HF_TRY(id, field("data_get", f.req_string("id")));
                 auto r = caps::DataStore::get(c.plugins_data_root, c.plugin_id, collection, id);
                 if (!r) return std::unexpected(caps::to_text(r.error()));
                 // A document that does not exist is answered as the text null, not as handle 0 or
                 // a failure. A stored null looks the same to the chip.
                 return reply(m, *r ? compact(**r) : std::string("null"));
               }});

  d.push_back({"tovel_data_query", 1, 1, [](HostContext& c, BlockMemory& m, std::span<const std::uint64_t> a) -> Result {
                 HF_TRY(text, text_param(m, a[0]));
                 HF_CHECK(require_grant(c, "data:doc"));
                 Json holder;
                 HF_TRY(f, decode("data_query", text, holder, "QueryReq", {"collection"}));
                 HF_TRY(collection, field("data_query", f.req_string("collection")));
                 auto r = caps::DataStore::query(c.plugins_data_root, c.plugin_id, collection);
                 if (!r) return std::unexpected(caps::to_text(r.error()));
                 auto out = caps::data_docs_compact(*r);
                 // An encoding failure is reported here, so a chip never takes a lost result for
                 // an empty collection.
                 if (!out) return std::unexpected("data_query: encode: " + out.error().detail);
                 return reply(m, *out);
               }});

  d.push_back({"tovel_data_del", 1, 1, [](HostContext& c, BlockMemory& m, std::span<const std::uint64_t> a) -> Result {
                 HF_TRY(text, text_param(m, a[0]));
                 HF_CHECK(require_grant(c, "data:doc"));
                 Json holder;
                 HF_TRY(f, decode("data_del", text, holder, "DataKeyReq", {"collection", "id"}));
                 HF_TRY(collection, field("data_del", f.req_string("collection")));
                 HF_TRY(id, field("data_del", f.req_string("id")));
                 auto r = caps::DataStore::del(c.plugins_data_root, c.plugin_id, collection, id);
                 if (!r) return std::unexpected(caps::to_text(r.error()));
                 // The outcome is answered as JSON true or false. A false is a normal reply; only
                 // an error from the store ends the module's call.
                 return reply(m, *r ? "true" : "false");
               }});

  d.push_back({"tovel_bus_publish", 1, 0, [](HostContext& c, BlockMemory& m, std::span<const std::uint64_t> a) -> Result {
                 HF_TRY(text, text_param(m, a[0]));
                 Json holder;
                 HF_TRY(f, decode("bus_publish", text, holder, "BusPublishReq", {"topic", "payload"}));
                 HF_TRY(topic, field("bus_publish", f.req_string("topic")));
                 // A missing payload is published as null, so recipients find a payload in every
                 // message.
                 Json payload = caps::sorted_keys(f.value_or_null("payload"));
                 HF_CHECK(require_grant(c, "bus:pub:" + topic));
                 // The bus takes the message first and names its recipients; then the services are
                 // told once for each of them, with the same topic, sender and payload.
                 auto recipients = c.bus->publish(c.plugin_id, topic, payload);
                 for (const auto& r : recipients) c.services->bus_publish(r, caps::BusMessage{topic, c.plugin_id, payload});
                 return 0;
               }});

  d.push_back({"tovel_bus_subscribe", 1, 0, [](HostContext& c, BlockMemory& m, std::span<const std::uint64_t> a) -> Result {
                 // The parameter is the bare topic, not a JSON request, so it goes into the
                 // capability name and the subscription exactly as given.
                 HF_TRY(topic, text_param(m, a[0]));
                 HF_CHECK(require_grant(c, "bus:sub:" + topic));
                 c.bus->subscribe(c.plugin_id, topic);
                 return 0;
               }});

  d.push_back({"tovel_bus_poll", 0, 1, [](HostContext& c, BlockMemory& m, std::span<const std::uint64_t>) -> Result {
                 Json arr = Json::array();
                 // Asks only for messages under this plug-in's own id and needs no grant here,
                 // since subscribing already asked for one. With no messages the answer is [],
                 // never handle 0.
                 for (const auto& msg : c.bus->poll(c.plugin_id)) arr.push_back(caps::to_json(msg));
                 auto t = to_compact(arr);
                 if (!t) return std::unexpected("bus_poll: encode: " + t.error());
                 return reply(m, *t);
               }});

  d.push_back({"tovel_bus_request", 1, 1, [](HostContext& c, BlockMemory& m, std::span<const std::uint64_t> a) -> Result {
                 HF_TRY(text, text_param(m, a[0]));
                 Json holder;
                 HF_TRY(f, decode("bus_request", text, holder, "BusRequestReq", {"target", "method", "payload"}));
                 HF_TRY(target, field("bus_request", f.req_string("target")));
                 HF_TRY(method, field("bus_request", f.req_string("method")));
                 Json payload = caps::sorted_keys(f.value_or_null("payload"));
                 HF_CHECK(require_grant(c, "bus:rpc:" + target));
                 // A request to itself would enter a module that has not returned yet, so it is
                 // refused before the services are called. The grant is checked first, so without
                 // it the chip sees the grant failure instead.
                 if (target == c.plugin_id) return std::unexpected("bus_request: a plugin cannot RPC itself");
                 HF_TRY(answer, c.services->bus_request(c.plugin_id, target, method, payload));
                 return reply(m, compact(answer));
               }});

  d.push_back({"tovel_bus_offer", 1, 0, [](HostContext& c, BlockMemory& m, std::span<const std::uint64_t> a) -> Result {
                 HF_TRY(text, text_param(m, a[0]));
                 Json holder;
                 HF_TRY(f, decode("bus_offer", text, holder, "BusOfferReq", {"datasetId", "blobId", "meta"}));
                 HF_TRY(dataset, field("bus_offer", f.req_string("datasetId")));
                 HF_TRY(blob, field("bus_offer", f.req_string("blobId")));
                 Json meta = caps::sorted_keys(f.value_or_null("meta"));
                 HF_CHECK(require_grant(c, "bus:serve:" + dataset));
                 // Hands over the blob's id and meta, not its bytes. blob and meta are moved from
                 // and must not be used after this line.
                 c.bus->offer(c.plugin_id, dataset, std::move(blob), std::move(meta));
                 return 0;
               }});

  d.push_back({"tovel_bus_pull", 1, 1, [](HostContext& c, BlockMemory& m, std::span<const std::uint64_t> a) -> Result {
                 HF_TRY(text, text_param(m, a[0]));
                 Json holder;
                 HF_TRY(f, decode("bus_pull", text, holder, "BusPullReq", {"source", "datasetId"}));
                 HF_TRY(source, field("bus_pull", f.req_string("source")));
                 HF_TRY(dataset, field("bus_pull", f.req_string("datasetId")));
                 // Pulling needs the same bus:rpc capability as sending a request to that plug-in;
                 // there is no separate one for datasets.
                 HF_CHECK(require_grant(c, "bus:rpc:" + source));
                 auto offer = c.bus->pull(source, dataset);
                 // No such offer gives the JSON text null, so a chip can try again later without
                 // its call being ended.
                 if (!offer) return reply(m, "null");
                 Json j = Json::object();
                 j["blobId"] = offer->blob_id;
                 j["meta"] = offer->meta;
                 auto t = to_compact(j);
                 if (!t) return std::unexpected("bus_pull: encode: " + t.error());
                 return reply(m, *t);
               }});

  return d;
}

}  // namespace

// Turns the shared table into functions bound to one plug-in's context. The table is static, built
// on first use and never changed, which is what allows the pointers to its bodies below.
std::vector<wasm::HostFunction> make_host_functions(const HostContext& ctx) {
  static const std::vector<Def> defs = definitions();
  std::vector<wasm::HostFunction> out;
  out.reserve(defs.size());
  for (const Def& def : defs) {
    // Held by shared pointer because a std::function must be copyable and a mutex is not; copies
    // of one function then share the same lock and context.
    auto locked = std::make_shared<Locked>();
    locked->ctx = ctx;
    // Points into the static table, so it stays valid for as long as the returned functions can be
    // called.
    const Body* body = &def.body;
    out.push_back(wasm::HostFunction{def.name, def.params, def.results,
                                     [locked, body](BlockMemory& mem, std::span<const std::uint64_t> args) -> Result {
                                       // The context stays locked for the whole body, host services included.
                                       std::lock_guard lock(locked->mu);
                                       return (*body)(locked->ctx, mem, args);
                                     }});
  }
  return out;
}

}  // namespace tovel::plugins
