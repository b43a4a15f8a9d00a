/*
 * Answers the commands that start, list, resume, cancel, retry, acknowledge and remove ingest
 * jobs, and two that carry a single plug-in file up or down. A job command finds the plug-in's
 * scope, loads that scope's stored jobs on first use, and then reads or changes the shared table
 * in IngestState under its mutex. Changed jobs are also written to disk, and work on the items is
 * handed to a runner by job id. Answers are built from copies, so no lock is held while they are
 * made. The two transfers pick a cloud or server route and pass the data through a temporary
 * bundle file.
 */
#include "ingest/ingest_commands.h"

#include <archive.h>
#include <archive_entry.h>
#include <unistd.h>

#include <algorithm>
#include <system_error>

#include "artist_vault/asset_lookup.h"
#include "ingest/bundle.h"
#include "ingest/cloud_route.h"
#include "ingest/job_table.h"
#include "ingest/runner.h"
#include "ingest/server_files.h"
#include "plugins/plugins_app.h"
#include "tovel/caps/capability.h"
#include "tovel/core/base64.h"
#include "tovel/core/identifiers.h"
#include "tovel/core/ids.h"
#include "tovel/core/log.h"
#include "tovel/core/text.h"
#include "tovel/core/vault_scope.h"
#include "tovel/stores/store_io.h"

namespace tovel {

using namespace tovel::ingest;
namespace fs = std::filesystem;

namespace {

// Exactly 5000 items pass; 5001 are refused.
constexpr std::size_t kMaxItems = 5000;

ApiError invalid(std::string m) { return ApiError{ApiErrorCode::InvalidArgument, std::move(m), false}; }
ApiError not_found(std::string m) { return ApiError{ApiErrorCode::NotFound, std::move(m), false}; }
ApiError io_error(std::string m) { return ApiError{ApiErrorCode::Io, std::move(m), false}; }
std::string trimmed(std::string_view s) { return std::string(trim_unicode_ws(s)); }

Json answer_job(const IngestJob& job) { return to_json(job); }
// Sorts its own copy, oldest job first. Jobs created in the same millisecond keep the order in
// which they came in.
Json answer_jobs(std::vector<IngestJob> jobs) {
  std::stable_sort(jobs.begin(), jobs.end(), [](const auto& a, const auto& b) { return a.created_at < b.created_at; });
  Json out = Json::array();
  for (const auto& j : jobs) out.push_back(to_json(j));
  return out;
}

// Items in work come back queued; the running mark is off.
std::size_t reset_interrupted_items(IngestJob& job) {
  // Counts just the items that were put back: one Hashing, one Uploaded and two Queued items give
  // 1, and the Uploaded one stays as it is. The running mark is cleared even when the count is 0.
  std::size_t n = 0;
  for (auto& it : job.items) {
    if (it.state == IngestItemState::Hashing || it.state == IngestItemState::Packing ||
        it.state == IngestItemState::Uploading) {
      it.state = IngestItemState::Queued;
      it.error.reset();
      ++n;
    }
  }
  job.running = false;
  return n;
}

// Reads a scope's job files once and merges them into the table. The first check releases its lock
// before the disk is read, so two callers may load the same scope at once; the lookup by id below
// keeps the second from inserting a job twice.
void ensure_ingest_jobs_loaded(IngestState& st, const std::string& scope) {
  {
    std::lock_guard l(st.loaded_mu);
    if (st.loaded_scopes.contains(scope)) return;
  }
  auto jobs = load_ingest_jobs(ingest_dir(scope));
  std::stable_sort(jobs.begin(), jobs.end(), [](const auto& a, const auto& b) { return a.created_at < b.created_at; });
  std::lock_guard l(st.mu);
  for (auto& job : jobs) {
    if (st.find_job(job.id) != nullptr) continue;  // the job in memory wins
    // A job that was not in the table is taken to have no runner, so items its file shows in
    // mid-work must become Queued again to be picked up.
    reset_interrupted_items(job);
    st.insert_job(std::move(job));
  }
  // The scope is marked after its jobs are in the table, so a caller that sees the mark also finds
  // the jobs. This takes loaded_mu while mu is held; code that needs both must keep that order.
  std::lock_guard l2(st.loaded_mu);
  st.loaded_scopes.insert(scope);
}

// The chip's grant and scope, then its stored jobs.
std::expected<std::string, ApiError> open_scope(App& app, IngestState& st, const std::string& plugin) {
  // The grant is checked before the scope's files are read, so a plug-in without it causes no
  // loading.
  if (auto g = caps::check_capability(*plugin_registry(app), plugin, "files:library"); !g) {
    return std::unexpected(g.error());
  }
  auto scope = check_vault_scope(plugin);
  if (!scope) return std::unexpected(scope.error());
  ensure_ingest_jobs_loaded(st, *scope);
  return *scope;
}

// A job of another scope gets the same answer as an unknown id, so the reply does not reveal that
// it exists. The result is a snapshot; changes to it do not reach the table.
std::expected<IngestJob, ApiError> get_ingest_job_checked(IngestState& st, const std::string& scope,
                                                          const std::string& job_id) {
  ensure_ingest_jobs_loaded(st, scope);
  auto copy = st.copy_job(job_id);
  if (!copy || copy->scope != scope) return std::unexpected(not_found("ingest job " + job_id + " not found"));
  return *copy;
}

// Copies the jobs under the lock so that callers can sort and serialize them after it is released.
std::vector<IngestJob> scope_jobs(IngestState& st, const std::string& scope) {
  std::lock_guard l(st.mu);
  std::vector<IngestJob> out;
  for (const auto& [id, job] : st.jobs) {
    if (job.scope == scope) out.push_back(job);
  }
  return out;
}

// The last component of a path the way the item's name is taken: trailing
// separators and "." components do not count; none for a root or "..".
std::optional<std::string> last_component(std::string_view path) {
  // One pass is not enough, since removing "/." can bare another slash. "/a/b.png/./" becomes
  // "/a/b.png/.", then "/a/b.png", and gives "b.png"; "/" shrinks to nothing and gives no name.
  for (;;) {
    while (!path.empty() && path.back() == '/') path.remove_suffix(1);
    if (path.ends_with("/.")) {
      path.remove_suffix(2);
      continue;
    }
    break;
  }
  auto slash = path.rfind('/');
  std::string_view name = slash == std::string_view::npos ? path : path.substr(slash + 1);
  // A lone "." has no slash before it, so the loop leaves it and it is refused here. Names that
  // are not valid UTF-8 are refused too.
  if (name.empty() || name == "." || name == ".." || !is_valid_utf8(name)) return std::nullopt;
  return std::string(name);
}

// Checks the route, the scope and each item before anything is stored, so one bad item refuses the
// whole request and leaves no partial job. Argument errors are returned as they are; later
// refusals go through reject.
Reply ingest_start(Call& call) {
  auto plugin = call.arg<std::string>("pluginId");
  if (!plugin) return std::unexpected(plugin.error());
  auto req = call.arg_with<IngestStartReq>("req", read_ingest_start_req);
  if (!req) return std::unexpected(req.error());
  auto org = call.opt<std::string>("cloudOrg");
  if (!org) return std::unexpected(org.error());
  App& app = call.app();
  auto st = ingest_state(app);

  auto route = company_file_server_for_plugin(app, *plugin, *org);
  if (!route) return reject(route.error());
  auto scope = check_vault_scope(*plugin);
  if (!scope) return reject(scope.error());
  ensure_ingest_jobs_loaded(*st, *scope);
  const std::int64_t now = st->now_ms();
  if (req->items.empty()) return reject(invalid("ingest: no items"));
  if (req->items.size() > kMaxItems) {
    return reject(invalid("ingest: " + std::to_string(req->items.size()) + " items exceeds the " +
                          std::to_string(kMaxItems) + " per-job cap"));
  }
  if (auto v = validate_identifier(req->coll, "collection"); !v) return reject(v.error());

  IngestJob job;
  for (std::size_t n = 0; n < req->items.size(); ++n) {
    const auto& in = req->items[n];
    std::string path = trimmed(in.path);
    // The number in the message counts from 0, as do the item ids.
    if (path.empty()) return reject(invalid("ingest: item " + std::to_string(n) + " has an empty path"));
    auto name = last_component(path);
    if (!name) return reject(invalid("ingest: '" + path + "' has no file name"));
    std::string base = trimmed(in.file_id_base);
    if (base.empty()) return reject(invalid("ingest: '" + *name + "' has an empty fileIdBase"));
    if (auto v = validate_identifier(base, "fileIdBase"); !v) return reject(v.error());
    IngestItem it;
    // The id comes from the position, "i0" for the first item. It is unique within its job only,
    // and ingest_ack takes these ids.
    it.id = "i" + std::to_string(n);
    it.path = std::move(path);
    it.name = std::move(*name);
    it.file_id_base = std::move(base);
    it.updated_at = now;
    job.items.push_back(std::move(it));
  }
  job.id = "ing-" + new_uuid();
  job.scope = *scope;
  job.coll = req->coll;
  job.note = req->note.value_or("");
  job.known_content = req->known_content;
  // A missing value gives 2 lanes, 0 is raised to 1 and 9 is lowered to 4.
  job.lanes = std::clamp<std::uint64_t>(req->lanes.value_or(2), 1, 4);
  job.meta = req->meta;
  job.created_at = now;
  job.updated_at = now;
  // At most one of the two fields is set, since the route holds one alternative; a team server
  // route sets neither.
  if (auto* c = std::get_if<CloudRoute>(&*route)) job.cloud_org = c->company_id;
  if (auto* c = std::get_if<CompanyRoute>(&*route)) job.storage_server = c->session.server_url;

  // The job is written before it enters the table. If the write fails, the call is refused with
  // nothing registered and no runner started.
  if (auto w = persist_ingest_job(ingest_dir(job.scope), job); !w) return reject(w.error());
  {
    std::lock_guard l(st->mu);
    st->insert_job(job);
  }
  // The answer is the job as registered: its items all queued, whatever a
  // lane has claimed by the time the answer is written.
  spawn_ingest_runner(app, job.id);
  return answer_job(job);
}

Reply ingest_list(Call& call) {
  auto plugin = call.arg<std::string>("pluginId");
  if (!plugin) return std::unexpected(plugin.error());
  auto st = ingest_state(call.app());
  auto scope = open_scope(call.app(), *st, *plugin);
  if (!scope) return reject(scope.error());
  return answer_jobs(scope_jobs(*st, *scope));
}

Reply ingest_resume(Call& call) {
  auto plugin = call.arg<std::string>("pluginId");
  if (!plugin) return std::unexpected(plugin.error());
  App& app = call.app();
  auto st = ingest_state(app);
  auto scope = open_scope(app, *st, *plugin);
  if (!scope) return reject(scope.error());
  // The ids are gathered first because each job is then changed under its own short lock, and the
  // runner is started with the lock released.
  std::vector<std::string> ids;
  {
    std::lock_guard l(st->mu);
    for (const auto& [id, job] : st->jobs) {
      // Running jobs are passed over so that items a runner is working on are not reset. Cancelled
      // jobs are passed over too; ingest_retry is the way to reopen them.
      if (job.scope != *scope || job.cancelled || job.running) continue;
      // In a job that is not running, Hashing, Packing or Uploading means interrupted work, so
      // these count as open beside Queued. A job with nothing but Failed items is not resumed.
      bool open = std::any_of(job.items.begin(), job.items.end(), [](const IngestItem& it) {
        return it.state == IngestItemState::Queued || it.state == IngestItemState::Hashing ||
               it.state == IngestItemState::Packing || it.state == IngestItemState::Uploading;
      });
      if (open) ids.push_back(id);
    }
  }
  for (const auto& id : ids) {
    {
      std::lock_guard l(st->mu);
      // Looked up again because the job may have been removed since the ids were gathered.
      if (IngestJob* job = st->find_job(id)) {
        reset_interrupted_items(*job);
        job->updated_at = st->now_ms();
        persist_logged(*job);
      }
    }
    spawn_ingest_runner(app, id);
  }
  return answer_jobs(scope_jobs(*st, *scope));
}

// The two ids of a single-job command, the grant, the scope and the job.
struct JobCall {
  // Shared ownership keeps the state alive for as long as the handler uses it.
  std::shared_ptr<IngestState> st;
  std::string scope;
  // A snapshot from job_call. Handlers change the job by id through change_job, and this copy does
  // not show those changes.
  IngestJob job;
};
// Reads both arguments before it checks the grant, so a malformed call fails on its arguments
// first. A job that comes back has passed the grant and belongs to the plug-in's scope.
std::expected<JobCall, Rejection> job_call(Call& call) {
  auto plugin = call.arg<std::string>("pluginId");
  if (!plugin) return std::unexpected(plugin.error());
  auto job_id = call.arg<std::string>("jobId");
  if (!job_id) return std::unexpected(job_id.error());
  auto st = ingest_state(call.app());
  auto scope = open_scope(call.app(), *st, *plugin);
  if (!scope) return std::unexpected(Rejection(scope.error()));
  auto job = get_ingest_job_checked(*st, *scope, *job_id);
  if (!job) return std::unexpected(Rejection(job.error()));
  return JobCall{st, *scope, std::move(*job)};
}

// Changes the job under the lock and writes it; the job after the change.
template <class F>
std::optional<IngestJob> change_job(IngestState& st, const std::string& id, F change) {
  // The lock is held through the change and the write, so files are written in the order in which
  // the table changed. The callback therefore runs under the lock and should touch just the job
  // and its captured locals. No value comes back if the job was removed since the caller looked it
  // up.
  std::lock_guard l(st.mu);
  IngestJob* job = st.find_job(id);
  if (job == nullptr) return std::nullopt;
  // One time is used for the job and the items its callback touches, so their stamps agree.
  const std::int64_t now = st.now_ms();
  change(*job, now);
  job->updated_at = now;
  persist_logged(*job);
  return *job;
}

Reply ingest_cancel(Call& call) {
  auto jc = job_call(call);
  if (!jc) return std::unexpected(jc.error());
  // The flag addresses a runner that may be at work, while the change below deals with waiting
  // items. With three Queued and one Uploading, three become Cancelled and the fourth keeps its
  // state here.
  jc->st->runner_flags_for(jc->job.id)->cancel.store(true, std::memory_order_release);
  auto after = change_job(*jc->st, jc->job.id, [](IngestJob& job, std::int64_t now) {
    job.cancelled = true;
    for (auto& it : job.items) {
      if (it.state == IngestItemState::Queued) {
        it.state = IngestItemState::Cancelled;
        it.updated_at = now;
      }
    }
  });
  // If the job was removed in the meantime, the earlier snapshot is shown and announced instead.
  const IngestJob& shown = after ? *after : jc->job;
  emit_ingest_progress(call.app(), shown, std::nullopt);
  return answer_job(shown);
}

Reply ingest_retry(Call& call) {
  auto jc = job_call(call);
  if (!jc) return std::unexpected(jc.error());
  // Cleared before a runner is started below, so that it does not meet the old cancel request.
  jc->st->runner_flags_for(jc->job.id)->cancel.store(false, std::memory_order_release);
  std::size_t reset = 0;
  change_job(*jc->st, jc->job.id, [&](IngestJob& job, std::int64_t now) {
    job.cancelled = false;
    for (auto& it : job.items) {
      // Uploaded and Done items are left alone, so finished work is not repeated. The attempts go
      // back to 0, giving a retried item a fresh count.
      if (it.state == IngestItemState::Failed || it.state == IngestItemState::Cancelled) {
        it.state = IngestItemState::Queued;
        it.attempts = 0;
        it.error.reset();
        it.updated_at = now;
        ++reset;
      }
    }
  });
  // With nothing to reset no runner is started, though the job's cancelled mark has still been
  // taken off.
  if (reset > 0) spawn_ingest_runner(call.app(), jc->job.id);
  // Read again after the start, so unlike the answer of ingest_start this one may already show
  // items in work.
  auto fresh = jc->st->copy_job(jc->job.id);
  if (!fresh) return reject(not_found("ingest job vanished"));
  return answer_job(*fresh);
}

Reply ingest_ack(Call& call) {
  auto ids = call.arg<std::vector<std::string>>("itemIds");
  if (!ids) return std::unexpected(ids.error());
  auto jc = job_call(call);
  if (!jc) return std::unexpected(jc.error());
  auto after = change_job(*jc->st, jc->job.id, [&](IngestJob& job, std::int64_t now) {
    for (auto& it : job.items) {
      // Uploaded is the one state that can move to Done here. Unknown ids and items in other
      // states are ignored, so repeating an acknowledgement changes no item.
      if (it.state == IngestItemState::Uploaded && std::find(ids->begin(), ids->end(), it.id) != ids->end()) {
        it.state = IngestItemState::Done;
        it.updated_at = now;
      }
    }
  });
  return answer_job(after ? *after : jc->job);
}

Reply ingest_remove(Call& call) {
  auto jc = job_call(call);
  if (!jc) return std::unexpected(jc.error());
  auto flags = jc->st->runner_flags_for(jc->job.id);
  // Either sign of a runner is enough to refuse: the mark in the job snapshot or the runner's own
  // atomic flag.
  if (jc->job.running || flags->running.load(std::memory_order_acquire)) {
    return reject(ApiError{ApiErrorCode::Busy, "ingest job is still running — cancel it first", false});
  }
  {
    std::lock_guard l(jc->st->mu);
    jc->st->remove_job_entry(jc->job.id);
  }
  jc->st->drop_runner_flags(jc->job.id);
  std::error_code ec;
  // The file has to go as well, because ensure_ingest_jobs_loaded would bring the job back after a
  // restart. A file that is already gone is no error.
  fs::remove(ingest_dir(jc->scope) / (jc->job.id + ".json"), ec);
  return Json(nullptr);
}

// --- plug-in file transfers ---

// Standard Base64 with its padding, in its one canonical form.
std::expected<std::string, std::string> decode_base64_strict(std::string_view text) {
  // Padded Base64 comes in groups of four characters, so any other length is refused before
  // decoding.
  if (text.size() % 4 != 0) return std::unexpected("Invalid padding");
  auto bytes = base64_decode(text);
  if (!bytes) return std::unexpected(bytes.error());
  std::string out(bytes->begin(), bytes->end());
  // Encoding again exposes set bits that carry no data. "QQ==" is the letter A; a lenient decoder
  // reads "QR==" as A too, but that encodes back to "QQ==" and is refused.
  if (base64_encode(out) != text) return std::unexpected("Invalid last symbol");
  return out;
}

// Rebuilds the name from its parts, dropping empty ones and ".": "a\.\b//c.txt" becomes
// "a/b/c.txt". Directories are kept, unlike in sanitize_member_name.
std::expected<std::string, ApiError> clean_extra_name(std::string_view raw) {
  std::string name = trimmed(raw);
  // Done before the other checks, so a leading backslash counts as absolute and "..\x" is split
  // into parts like "../x".
  std::replace(name.begin(), name.end(), '\\', '/');
  if (name.starts_with("/")) return std::unexpected(invalid("invalid extra member name (absolute)"));
  std::vector<std::string> parts;
  std::size_t start = 0;
  for (;;) {
    auto slash = name.find('/', start);
    std::string part = name.substr(start, slash == std::string::npos ? std::string::npos : slash - start);
    if (!part.empty() && part != ".") parts.push_back(part);
    if (slash == std::string::npos) break;
    start = slash + 1;
  }
  if (parts.empty()) return std::unexpected(invalid("invalid extra member name"));
  std::string out;
  for (const auto& p : parts) {
    // ".." is refused and not resolved, so no name can climb out of the directory it is unpacked
    // in. The colon rule also catches drive prefixes such as "C:".
    if (p == ".." || p.find(':') != std::string::npos) return std::unexpected(invalid("invalid extra member name"));
    // The check goes by code point because bytes 128 to 159 also occur inside ordinary UTF-8
    // letters; a byte check would refuse "À", which is C3 80.
    for (char32_t c : utf8_to_u32(p)) {
      if (c < 32 || (c >= 127 && c <= 159)) return std::unexpected(invalid("invalid extra member name"));
    }
    out += (out.empty() ? "" : "/") + p;
  }
  return out;
}

// Options as they were sent, with just their JSON types and required fields checked. The names,
// the Base64 and the acl word are judged in upload_asset_to_server.
struct UploadOpts {
  std::string name;
  std::optional<std::string> note;
  std::vector<std::pair<std::string, std::string>> extra;  // raw name, Base64
  std::optional<std::string> acl;
};

std::expected<UploadOpts, std::string> read_upload_opts(const Json& v) {
  if (!v.is_object()) return std::unexpected(invalid_type(v, "struct UploadAssetOpts"));
  UploadOpts o;
  // Gives a value, an empty optional for an optional key that is absent or null, or an error. Null
  // under a required key is passed to read_string and not counted as missing.
  auto text = [&](const Json& obj, const char* key, bool required) -> std::expected<std::optional<std::string>, std::string> {
    auto it = obj.find(key);
    if (it == obj.end() || (!required && it->is_null())) {
      if (required) return std::unexpected(missing_field(key));
      return std::optional<std::string>{};
    }
    auto s = read_string(*it);
    if (!s) return std::unexpected("field `" + std::string(key) + "`: " + s.error());
    return std::optional<std::string>(*s);
  };
  auto name = text(v, "name", true);
  if (!name) return std::unexpected(name.error());
  // The second dereference is valid because a required field never comes back as an empty
  // optional.
  o.name = **name;
  auto note = text(v, "note", false);
  if (!note) return std::unexpected(note.error());
  o.note = *note;
  auto acl = text(v, "acl", false);
  if (!acl) return std::unexpected(acl.error());
  o.acl = *acl;
  if (auto it = v.find("extra"); it != v.end() && !it->is_null()) {
    if (!it->is_array()) return std::unexpected("field `extra`: " + invalid_type(*it, "a sequence"));
    for (const auto& e : *it) {
      if (!e.is_object()) return std::unexpected("field `extra`: " + invalid_type(e, "struct UploadExtra"));
      auto n = text(e, "name", true);
      if (!n) return std::unexpected(n.error());
      auto d = text(e, "dataB64", true);
      if (!d) return std::unexpected(d.error());
      o.extra.emplace_back(**n, **d);
    }
  }
  return o;
}

// Packs an asset with its extra members into a temporary bundle, sends it along the chosen route
// and deletes it again. All names and options are checked before packing, so a refused request
// creates no bundle.
Reply upload_asset_to_server(Call& call) {
  auto args = text_args(call, {"pluginId", "assetId", "coll", "fileId"});
  if (!args) return std::unexpected(args.error());
  auto& [plugin, asset, coll, file_id] = *args;
  auto opts = call.arg_with<UploadOpts>("opts", read_upload_opts);
  if (!opts) return std::unexpected(opts.error());
  auto org = call.opt<std::string>("cloudOrg");
  if (!org) return std::unexpected(org.error());
  App& app = call.app();

  auto route = company_file_server_for_plugin(app, plugin, *org);
  if (!route) return reject(route.error());
  if (auto v = validate_identifier(coll, "collection"); !v) return reject(v.error());
  if (auto v = validate_identifier(file_id, "fileId"); !v) return reject(v.error());
  bool team = false;
  // A missing, blank or "private" acl leaves team false; words other than these and "team" are
  // refused before any data moves.
  if (opts->acl) {
    std::string acl = trimmed(*opts->acl);
    if (acl == "team") team = true;
    else if (!acl.empty() && acl != "private") return reject(invalid("unsupported acl '" + acl + "' (team | private)"));
  }
  auto file = vault::open_asset_file(app, plugin, asset);
  if (!file) return reject(file.error());
  std::vector<ExtraMember> extras;
  for (const auto& [raw, b64] : opts->extra) {
    auto name = clean_extra_name(raw);
    if (!name) return reject(name.error());
    auto data = decode_base64_strict(b64);
    if (!data) return reject(invalid("extra '" + *name + "': bad base64: " + data.error()));
    extras.push_back({std::move(*name), std::move(*data)});
  }
  // The descriptor opened above is what gets packed, so a file later put at the same path does not
  // take its place. The path still supplies the member's name.
  auto bundle = pack_bundle(file->path, extras, file->fd.get());
  if (!bundle) return reject(bundle.error());
  const std::string note = opts->note.value_or("");
  // A placeholder, since std::expected needs a starting state; both branches below replace it.
  std::expected<Json, ApiError> reply = std::unexpected(internal_error("no route"));
  // Stays empty on the cloud route, where the team flag travels with the upload itself. The server
  // route needs it again for the separate acl call.
  std::optional<ServerSession> server;
  if (auto* c = std::get_if<CloudRoute>(&*route)) {
    reply = upload_bundle_to_cloud(app, c->company_id, plugin, coll, file_id, *bundle, opts->name, note, team);
  } else {
    server = std::holds_alternative<TeamServerRoute>(*route) ? std::get<TeamServerRoute>(*route).session
                                                             : std::get<CompanyRoute>(*route).session;
    reply = upload_to_studio_server(*server, plugin, coll, file_id, opts->name, note, *bundle);
  }
  std::error_code ec;
  // Deleted before the reply is examined, so success and failure both clean up.
  fs::remove(*bundle, ec);
  if (!reply) return reject(reply.error());
  if (server && team) {
    // The file is already stored by now, so a failed acl call is logged and the upload still
    // counts as successful.
    if (auto acl = set_server_file_acl(*server, plugin, coll, file_id, "team"); !acl) {
      log_warn("caps.files", "upload " + file_id + ": team acl not applied: " + acl.error().message);
    }
  }
  return *reply;
}

// The defaults mean the newest request form: no member asks for the whole bundle, and without
// to_downloads the result stays in a temporary place.
struct DownloadOpts {
  std::optional<std::string> member;
  std::optional<std::int64_t> v;
  bool to_downloads = false;
  std::optional<std::string> file_name;
};

std::expected<DownloadOpts, std::string> read_download_opts(const Json& v) {
  DownloadOpts o;
  if (v.is_null()) return o;
  if (!v.is_object()) return std::unexpected(invalid_type(v, "struct DownloadServerFileOpts"));
  auto text = [&](const char* key) -> std::expected<std::optional<std::string>, std::string> {
    auto it = v.find(key);
    if (it == v.end() || it->is_null()) return std::optional<std::string>{};
    auto s = read_string(*it);
    if (!s) return std::unexpected("field `" + std::string(key) + "`: " + s.error());
    std::string t = trimmed(*s);
    // A blank string counts as absent, so a member of just spaces asks for the whole bundle.
    return t.empty() ? std::optional<std::string>{} : std::optional<std::string>(t);
  };
  auto member = text("member");
  if (!member) return std::unexpected(member.error());
  o.member = *member;
  auto name = text("fileName");
  if (!name) return std::unexpected(name.error());
  o.file_name = *name;
  if (auto it = v.find("v"); it != v.end() && !it->is_null()) {
    // Values above INT64_MAX are held as unsigned and would turn negative in the conversion below:
    // 9223372036854775808 is refused. A number with a fraction part, even 2.0, is refused as well.
    if (!it->is_number_integer() ||
        (it->is_number_unsigned() && it->get<std::uint64_t>() > static_cast<std::uint64_t>(INT64_MAX))) {
      return std::unexpected("field `v`: " + invalid_type(*it, "i64"));
    }
    o.v = it->get<std::int64_t>();
  }
  if (auto it = v.find("toDownloads"); it != v.end() && !it->is_null()) {
    auto b = read_bool(*it);
    if (!b) return std::unexpected("field `toDownloads`: " + b.error());
    o.to_downloads = *b;
  }
  return o;
}

std::expected<void, ApiError> make_dirs(const fs::path& dir) {
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) return std::unexpected(io_error(os_error_text(ec)));
  return {};
}

// Moves the fetched file into place: a rename, else a copy and a removal.
std::expected<void, ApiError> move_file(const fs::path& from, const fs::path& to) {
  std::error_code ec;
  fs::rename(from, to, ec);
  if (!ec) return {};
  // A rename cannot cross file systems, so the data is copied then. If the copy fails, the source
  // is still there and the caller has to delete it; once it succeeds, a failed removal of the
  // source is not an error.
  fs::copy_file(from, to, fs::copy_options::overwrite_existing, ec);
  if (ec) return std::unexpected(io_error(os_error_text(ec)));
  fs::remove(from, ec);
  return {};
}

std::string lower_ascii(std::string s) {
  for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}
// Both kinds of separator count, so "a/b\C.png" gives "C.png". A trailing separator gives an empty
// string.
std::string after_last_separator(std::string_view s) {
  auto cut = s.find_last_of("/\\");
  return std::string(cut == std::string_view::npos ? s : s.substr(cut + 1));
}

// Walks the bundle's regular entries for the wanted name and copies the
// first match out.
std::expected<std::uint64_t, ApiError> extract_member(const fs::path& bundle, const std::string& member,
                                                      const std::string& wanted, const fs::path& out) {
  // Expects `wanted` in lower case and without directories, since entry names are brought to that
  // form before comparing. If "a/x.png" and "b/x.png" are both present, the one stored first is
  // taken.
  archive* a = archive_read_new();
  struct Freer {
    archive* a;
    // Runs on each return below, and archive_read_free also closes the archive if it is still
    // open.
    ~Freer() { archive_read_free(a); }
  } freer{a};
  archive_read_support_filter_gzip(a);
  archive_read_support_format_tar(a);
  auto reader_error = [&] {
    const char* e = archive_error_string(a);
    return io_error(e ? e : "archive read failed");
  };
  if (archive_read_open_filename(a, bundle.c_str(), 8192) != ARCHIVE_OK) return std::unexpected(reader_error());
  for (;;) {
    archive_entry* e = nullptr;
    int r = archive_read_next_header(a, &e);
    if (r == ARCHIVE_EOF) break;
    // A warning still delivers a usable entry, so just the results below ARCHIVE_WARN end the
    // walk.
    if (r < ARCHIVE_WARN) return std::unexpected(reader_error());
    // A hard link entry can look like a regular file but points at another member, so it is
    // skipped along with directories and symbolic links.
    if (archive_entry_filetype(e) != AE_IFREG || archive_entry_hardlink(e) != nullptr) continue;
    const char* p = archive_entry_pathname_utf8(e);
    // When the name cannot be given as UTF-8, its raw bytes are used with the invalid ones
    // replaced, so the entry can still be compared.
    std::string path = p ? p : replace_invalid_utf8(archive_entry_pathname(e) ? archive_entry_pathname(e) : "");
    if (lower_ascii(after_last_separator(path)) != wanted) continue;
    // Must happen before the next header is read, because the reader now stands at this entry's
    // data. A negative size is passed as 0.
    return extract_bundle_member(a, out, static_cast<std::uint64_t>(std::max<la_int64_t>(0, archive_entry_size(e))));
  }
  return std::unexpected(not_found("member '" + member + "' is not in the bundle"));
}

// Fetches the bundle into a temporary file, then answers either the bundle or one member taken
// from it. From the fetch on, the temporary file belongs to this method: each exit moves it,
// removes it or hands its path to the caller.
Reply download_server_file(Call& call) {
  auto args = text_args(call, {"pluginId", "coll", "fileId"});
  if (!args) return std::unexpected(args.error());
  auto& [plugin, coll, file_id] = *args;
  auto opts_r = call.opt_with<DownloadOpts>("opts", read_download_opts);
  if (!opts_r) return std::unexpected(opts_r.error());
  DownloadOpts opts = opts_r->value_or(DownloadOpts{});
  auto org = call.opt<std::string>("cloudOrg");
  if (!org) return std::unexpected(org.error());
  App& app = call.app();

  auto route = company_file_server_for_plugin(app, plugin, *org);
  if (!route) return reject(route.error());
  if (auto v = validate_identifier(coll, "collection"); !v) return reject(v.error());
  if (auto v = validate_identifier(file_id, "fileId"); !v) return reject(v.error());
  std::optional<fs::path> downloads;
  if (opts.to_downloads) downloads = downloads_dir();

  std::expected<fs::path, ApiError> temp = std::unexpected(internal_error("no route"));
  if (auto* c = std::get_if<CloudRoute>(&*route)) {
    temp = fetch_cloud_plugin_file(app, c->company_id, plugin, coll, file_id, opts.v);
  } else {
    const ServerSession& s = std::holds_alternative<TeamServerRoute>(*route) ? std::get<TeamServerRoute>(*route).session
                                                                             : std::get<CompanyRoute>(*route).session;
    temp = fetch_server_file(s, plugin, coll, file_id, opts.v);
  }
  if (!temp) return reject(temp.error());
  auto answer = [](const fs::path& p, std::uint64_t bytes) {
    return Json({{"path", replace_invalid_utf8(p.string())}, {"bytes", bytes}});
  };
  std::error_code ec;

  if (!opts.member) {
    // Measured before the move, after which the temporary path may no longer exist.
    auto size = fs::file_size(*temp, ec);
    if (ec) {
      fs::remove(*temp, ec);
      return reject(io_error(os_error_text(ec)));
    }
    if (!downloads) return answer(*temp, size);
    if (auto d = make_dirs(*downloads); !d) {
      fs::remove(*temp, ec);
      return reject(d.error());
    }
    std::string name = sanitize_member_name(opts.file_name.value_or(file_id + ".tar.gz"), "download.tar.gz");
    fs::path target = unique_download_path(*downloads, name);
    if (auto m = move_file(*temp, target); !m) {
      fs::remove(*temp, ec);
      return reject(m.error());
    }
    return answer(target, size);
  }

  // fileName changes just the name written, while the search goes by member. With member
  // "textures/Wood.PNG" and fileName "oak.png", the walk looks for "wood.png" and writes
  // "oak.png".
  const std::string out_name = sanitize_member_name(opts.file_name.value_or(*opts.member), "member");
  fs::path out;
  std::optional<fs::path> member_dir;
  if (downloads) {
    if (auto d = make_dirs(*downloads); !d) {
      fs::remove(*temp, ec);
      return reject(d.error());
    }
    out = unique_download_path(*downloads, out_name);
  } else {
    // A directory of its own lets the member keep its clean name without meeting other temporary
    // files.
    auto d = create_server_temp_dir("member");
    if (!d) {
      fs::remove(*temp, ec);
      return reject(d.error());
    }
    member_dir = *d;
    out = *d / out_name;
  }
  // Covers the exits once the output place is known. The temporary directory is removed whole; in
  // the downloads folder nothing needs undoing, as extract_bundle_member removes its ".part" file
  // itself.
  auto fail = [&](ApiError e) {
    fs::remove(*temp, ec);
    if (member_dir) fs::remove_all(*member_dir, ec);
    return reject(std::move(e));
  };
  const std::string wanted = lower_ascii(after_last_separator(*opts.member));
  // The option was trimmed and is not blank, so an empty name here comes from a trailing
  // separator, as in "textures/".
  if (wanted.empty()) return fail(invalid("empty member name"));
  auto bytes = extract_member(*temp, *opts.member, wanted, out);
  if (!bytes) return fail(bytes.error());
  fs::remove(*temp, ec);
  return answer(out, *bytes);
}

}  // namespace

// The job commands leave the uploading to runners and are registered as Sync; the two transfers do
// their network and archive work within the call and are registered as Blocking.
void register_ingest_commands(CommandTable& t) {
  t.add("caps_ingest_start", CommandKind::Sync, ingest_start);
  t.add("caps_ingest_list", CommandKind::Sync, ingest_list);
  t.add("caps_ingest_resume", CommandKind::Sync, ingest_resume);
  t.add("caps_ingest_cancel", CommandKind::Sync, ingest_cancel);
  t.add("caps_ingest_retry", CommandKind::Sync, ingest_retry);
  t.add("caps_ingest_ack", CommandKind::Sync, ingest_ack);
  t.add("caps_ingest_remove", CommandKind::Sync, ingest_remove);
  t.add("caps_files_upload_asset_to_server", CommandKind::Blocking, upload_asset_to_server);
  t.add("caps_files_download_server_file", CommandKind::Blocking, download_server_file);
}

}  // namespace tovel
