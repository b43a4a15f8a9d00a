/*
 * Turns a cook request into one sbsrender run and gathers the PNG files it leaves. sbs_cook
 * resolves the target to a package, takes its description and checks the graph, size, preset,
 * values, seed and outputs against it before it makes an output folder. The selected (id, usage)
 * pairs then serve twice: as renderer options and in collect_sbs_maps, which finds each file again
 * by its id. Large maps stay below the target's entry folder, which is then stamped and pruned;
 * small ones are read into memory and their folder is removed.
 */
#include "sbs_cook.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <set>

#include "artist_vault/vault_library.h"
#include "plugins/plugins_app.h"
#include "sbs_describe.h"
#include "tovel/core/base64.h"
#include "tovel/core/text.h"

namespace tovel::substance {

namespace fs = std::filesystem;

namespace {

ApiError invalid(std::string message) { return sbs_error(ApiErrorCode::InvalidArgument, std::move(message)); }

// Width and height from the PNG header; 0 and 0 when it cannot be read.
std::pair<std::uint32_t, std::uint32_t> png_size(const fs::path& file) {
  int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return {0, 0};
  unsigned char b[24];
  std::size_t got = 0;
  // read may hand over fewer bytes than asked for, so the loop goes on until 24 are there. The end
  // of the file or an error leaves `got` short, and the length test below answers 0 and 0.
  while (got < sizeof b) {
    ssize_t n = ::read(fd, b + got, sizeof b - got);
    if (n <= 0) break;
    got += static_cast<std::size_t>(n);
  }
  ::close(fd);
  static const unsigned char kSig[8] = {137, 80, 78, 71, 13, 10, 26, 10};
  if (got < 24 || !std::equal(kSig, kSig + 8, b)) return {0, 0};
  // PNG stores numbers with the high byte first: 00 00 08 00 is 2048. The signature takes 8 bytes
  // and the first chunk's length and type 8 more, so the width starts at 16 and the height at 20.
  auto be = [&](int at) {
    return (std::uint32_t(b[at]) << 24) | (std::uint32_t(b[at + 1]) << 16) | (std::uint32_t(b[at + 2]) << 8) |
           std::uint32_t(b[at + 3]);
  };
  return {be(16), be(20)};
}

}  // namespace

bool safe_output_id(std::string_view id) {
  if (id.empty() || id == "." || id == "..") return false;
  // The explicit length 3 keeps the NUL in the set. Built from the bare literal, the view would
  // end before it and only the two slashes would be looked for.
  return id.find_first_of(std::string_view("/\\\0", 3)) == std::string_view::npos;
}

void allow_page_folder(App& app, const fs::path& folder) {
  if (auto allow = app.get<vault::FolderAllowList>()) allow->allow_recursive(folder);
}

std::expected<CachedSbsar, ApiError> resolve_sbs_target(App& app, const std::string& plugin_id,
                                                        const SbsTarget& target) {
  if (const auto* a = std::get_if<AssetTarget>(&target)) {
    auto p = open_sbsar_asset(app, plugin_id, a->asset_id);
    if (!p) return std::unexpected(p.error());
    std::string text = replace_invalid_utf8(p->path);
    // The descriptor moves into a shared pointer, so the checked file stays open as long as a copy
    // of this result lives. The folder is only a name here, the same for each cook of one path;
    // sbs_cook creates it when maps are to be kept.
    return CachedSbsar{p->path, sbs_cache_dir() / ("local-" + fnv1a_hex(text)), false,
                       std::make_shared<UniqueFd>(std::move(p->fd))};
  }
  const auto& s = std::get<ServerTarget>(target);
  auto session = server_session_for_cap(app, plugin_id, "substance");
  if (!session) return std::unexpected(session.error());
  std::optional<std::int64_t> version;
  if (s.version) {
    // Larger than any version the server can hold: it can only be missing.
    version = *s.version > static_cast<std::uint64_t>(INT64_MAX) ? INT64_MAX : static_cast<std::int64_t>(*s.version);
  }
  return cached_server_sbsar(*session, plugin_id, s.coll, s.file_id, version);
}

std::expected<std::vector<SbsCookMap>, ApiError> collect_sbs_maps(
    const fs::path& folder, const std::vector<std::pair<std::string, std::string>>& selected, bool keep_on_disk) {
  // A usage counts as served only once a file for it is found. With (a, normal) and (b, normal)
  // selected and a.png missing, b.png answers for "normal"; with both present, a.png wins because
  // it was selected first.
  std::set<std::string> served;
  std::vector<SbsCookMap> maps;
  for (const auto& [id, usage] : selected) {
    if (served.contains(usage)) continue;
    fs::path file = folder / (id + ".png");
    std::error_code ec;
    if (!fs::is_regular_file(file, ec)) continue;
    served.insert(usage);
    auto [w, h] = png_size(file);
    SbsCookMap m{usage, w, h, std::nullopt, std::nullopt};
    if (keep_on_disk) {
      m.path = replace_invalid_utf8(file.string());
    } else {
      auto bytes = read_whole_file(file);
      if (!bytes) return std::unexpected(bytes.error());
      m.png_b64 = base64_encode(*bytes);
    }
    maps.push_back(std::move(m));
  }
  // Some missing files are accepted and merely shorten the answer; only a run that left none of
  // the selected files is an error.
  if (maps.empty()) return std::unexpected(sbs_error(ApiErrorCode::Internal, "sbsrender produced no maps"));
  return maps;
}

void prune_sbs_cooks(const fs::path& entry_dir) {
  std::error_code ec;
  // An entry without a "cooks" folder ends here quietly, as the error code overload does not
  // throw.
  fs::directory_iterator it(entry_dir / "cooks", ec);
  if (ec) return;
  std::vector<std::pair<fs::path, fs::file_time_type>> folders;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    std::error_code e2;
    if (!fs::is_directory(it->path(), e2)) continue;
    auto t = fs::last_write_time(it->path(), e2);
    // A time that cannot be read (or lies outside what the clock holds)
    // counts as the Unix epoch, so such a folder goes first, never stays.
    // The clock's own zero is not the epoch: it lies centuries ahead.
    folders.emplace_back(it->path(), e2 ? fs::file_time_type::clock::from_sys(std::chrono::sys_seconds{}) : t);
  }
  // Newest first, so the loop below can skip indexes 0 and 1 and remove the rest: of five folders,
  // 2, 3 and 4 go. A folder that cannot be removed is left for a later prune.
  std::stable_sort(folders.begin(), folders.end(), [](const auto& a, const auto& b) { return a.second > b.second; });
  for (std::size_t i = 2; i < folders.size(); ++i) (void)remove_tree(folders[i].first);
}

std::expected<SbsCookResult, ApiError> sbs_cook(App& app, const CookJob& job) {
  const SbsCookRequest& req = job.request;
  // Looked up first, so a machine without the renderer fails before a server package is resolved.
  auto program = find_sbsrender();
  if (!program) return std::unexpected(invalid(kSbsrenderNotFound));
  auto target = resolve_sbs_target(app, job.plugin_id, req.target);
  if (!target) return std::unexpected(target.error());
  auto desc = sbs_describe(target->sbsar, target->fd_num());
  if (!desc) return std::unexpected(desc.error());

  // Points into the shared description. `desc` holds that until the function returns, so the
  // pointer stays good even if another thread clears the description cache.
  const sbsar::SbsGraph* graph = nullptr;
  if (!req.graph) {
    if ((*desc)->graphs.empty()) return std::unexpected(invalid("the .sbsar exposes no graph"));
    graph = &(*desc)->graphs.front();
  } else {
    for (const auto& g : (*desc)->graphs)
      if (g.url == *req.graph) {
        graph = &g;
        break;
      }
    if (graph == nullptr) return std::unexpected(invalid("unknown graph " + *req.graph));
  }
  // The size is a power of two: the default 9 means 512 px, and the limits 5 and 13 mean 32 and
  // 8192 px.
  const std::uint32_t n = req.size_log2.value_or(9);
  if (n < 5 || n > 13) return std::unexpected(invalid("sizeLog2 must be 5..=13"));
  std::vector<std::string> options = {"--input-graph", graph->url};
  if (req.preset) {
    bool known = std::any_of(graph->presets.begin(), graph->presets.end(),
                             [&](const sbsar::SbsPreset& p) { return p.label == *req.preset; });
    if (!known) return std::unexpected(invalid("unknown preset '" + *req.preset + "'"));
    options.insert(options.end(), {"--use-preset", *req.preset});
  }
  if (req.values) {
    for (const auto& [key, value] : *req.values) {
      bool known = std::any_of(graph->inputs.begin(), graph->inputs.end(),
                               [&key = key](const sbsar::SbsInput& in) { return in.id == key; });
      if (!known) return std::unexpected(invalid("unknown input '" + key + "'"));
    }
    // Walks the graph's inputs rather than the request's map, so the options follow the graph's
    // order. The loop above has already refused unknown names, so no value is dropped silently
    // here.
    for (const auto& in : graph->inputs) {
      auto it = req.values->find(in.id);
      if (it == req.values->end()) continue;
      auto text = sbs_value_text(in, it->second);
      if (!text) return std::unexpected(text.error());
      options.insert(options.end(), {"--set-value", in.id + "@" + *text});
    }
  }
  options.insert(options.end(), {"--set-value", "$outputsize@" + std::to_string(n) + "," + std::to_string(n)});
  if (req.seed) {
    if (*req.seed < 0 || *req.seed > 2147483647) return std::unexpected(invalid("seed must be 0..=2147483647"));
    options.insert(options.end(), {"--set-value", "$randomseed@" + std::to_string(*req.seed)});
  }
  // Output ids name the files the renderer writes and the cook reads back:
  // one that could name a place outside the output folder is never selected.
  std::vector<std::pair<std::string, std::string>> selected;
  // Keeps the first output for each id, as a second one with the same id would name the same file.
  // Outputs that share a usage but differ in id both stay; collect_sbs_maps chooses between them.
  auto select = [&](const sbsar::SbsOutput& o) {
    if (!safe_output_id(o.id)) return;
    for (const auto& s : selected)
      if (s.first == o.id) return;
    selected.emplace_back(o.id, o.usage);
  };
  if (!req.outputs) {
    for (const auto& o : graph->outputs)
      if (std::find(std::begin(kPbrUsages), std::end(kPbrUsages), o.usage) != std::end(kPbrUsages)) select(o);
    // A graph with none of the usual material usages, say one lone "mask" output, is cooked with
    // all its outputs instead.
    if (selected.empty())
      for (const auto& o : graph->outputs) select(o);
  } else {
    if (req.outputs->empty()) return std::unexpected(invalid("outputs must name at least one usage"));
    for (const auto& want : *req.outputs) {
      std::string u = sbsar::sbs_usage_name(want);
      bool any = false;
      for (const auto& o : graph->outputs) {
        // The id is tested before `any` is set, so a usage found only on outputs with refused ids
        // is reported as missing instead of being skipped without a word.
        if (o.usage != u || !safe_output_id(o.id)) continue;
        any = true;
        select(o);
      }
      if (!any) return std::unexpected(invalid("the graph has no '" + want + "' output"));
    }
  }
  for (const auto& s : selected) options.insert(options.end(), {"--input-graph-output", s.first});
  // Last stop before a folder is made and a process started; from here on run_sbsrender gets the
  // same flag.
  if (job.cancel && job.cancel->load(std::memory_order_acquire))
    return std::unexpected(sbs_error(ApiErrorCode::Busy, kCookCancelled));

  const bool keep = n >= 12;
  fs::path out_dir;
  if (keep) {
    out_dir = target->dir / "cooks" / nanos_now_text();
    // The entry folder of an asset target is made here; it lives in the
    // shared temporary folder, so the cache folder is checked first.
    if (auto c = ensure_sbs_cache_dir(); !c) return std::unexpected(c.error());
    std::error_code ec;
    fs::create_directories(out_dir, ec);
    if (ec) return std::unexpected(sbs_error(ApiErrorCode::Io, ec.message()));
  } else {
    auto dir = sbs_temp_dir("cook");
    if (!dir) return std::unexpected(dir.error());
    out_dir = *dir;
  }
  SbsCommand cmd{program->string(), {"render", "--input", target->input().string()}, {}};
  // input() is then "/dev/fd/N", which names the package in the child only if that descriptor
  // stays open there under the same number.
  if (target->fd) cmd.keep_fds.push_back(target->fd_num());
  cmd.args.insert(cmd.args.end(), options.begin(), options.end());
  // The file name pattern and the png format must fit collect_sbs_maps, which looks for the
  // output's id plus ".png".
  cmd.args.insert(cmd.args.end(), {"--output-path", out_dir.string(), "--output-name", "{outputNodeName}",
                                   "--output-format", "png", "--no-report"});
  const auto started = std::chrono::steady_clock::now();
  std::expected<std::vector<SbsCookMap>, ApiError> maps = std::unexpected(ApiError{});
  if (auto run = run_sbsrender(cmd, job.limit, job.cancel); !run) maps = std::unexpected(run.error());
  else maps = collect_sbs_maps(out_dir, selected, keep);
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started);
  // The entry is stamped before the cache is pruned and is also passed as the one to keep, so the
  // paths about to be answered survive. Surplus cooks go first, then whole entries. A failed large
  // cook takes the other branch, so its output folder is removed like that of an inline cook.
  if (keep && maps) {
    mark_used(target->dir);
    prune_sbs_cooks(target->dir);
    prune_sbs_cache(sbs_cache_dir(), target->dir);
    allow_page_folder(app, target->dir);
  } else {
    (void)remove_tree(out_dir);
  }
  if (!maps) return std::unexpected(maps.error());
  SbsCookResult r;
  r.request_id = req.request_id;
  r.size_log2 = n;
  r.maps = std::move(*maps);
  r.cached = target->cached;
  r.ms = static_cast<std::uint64_t>(ms.count());
  return r;
}

}  // namespace tovel::substance
