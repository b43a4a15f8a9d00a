/*
 * Turns a plugin's manifest.json into typed structs and answers questions about the result.
 * load_plugin_dir reads the text, parses it, passes the Json to manifest_from_json, and then makes
 * the checks that need the folder or the engine version. The readers hand the first error up
 * through TOVEL_TRY, so a caller gets either a filled struct or one message. Nothing is shared
 * between calls; the capability queries at the end work on a manifest that has already been read.
 */
#include "tovel/plugins/manifest.h"

#include <fstream>
#include <sstream>

#include "tovel/core/text.h"
#include "tovel/plugins/record.h"
#include "tovel/stores/record_reader.h"
#include "tovel/stores/store_io.h"

namespace tovel::plugins {

namespace fs = std::filesystem;

namespace {

// Fixes allow_array to false for the records read in this file, so the setting lives in one place.
std::expected<Fields, std::string> obj(const Json& v, std::string_view record, std::vector<std::string_view> names) {
  return Fields::open(v, record, std::move(names), /*allow_array=*/false);
}

std::expected<PluginEntry, std::string> read_entry(const Json& v) {
  TOVEL_TRY(f, obj(v, "PluginEntry", {"ui", "wasm"}));
  PluginEntry e;
  TOVEL_TRY(ui, f.req_string("ui"));
  TOVEL_TRY(wasm, f.opt_string("wasm"));
  e.ui = std::move(ui);
  e.wasm = std::move(wasm);
  return e;
}

std::expected<PluginWasm, std::string> read_wasm(const Json& v) {
  TOVEL_TRY(f, obj(v, "PluginWasm", {"exports", "capabilities", "timeoutMs", "memoryMaxMb"}));
  PluginWasm w;
  TOVEL_TRY(exports, f.strings("exports"));
  TOVEL_TRY(caps, f.strings("capabilities"));
  TOVEL_TRY(timeout, f.opt_u64("timeoutMs"));
  TOVEL_TRY(mem, f.opt_u32("memoryMaxMb"));
  w.exports = std::move(exports);
  w.capabilities = std::move(caps);
  w.timeoutMs = timeout;
  w.memoryMaxMb = mem;
  return w;
}

// Optional parts follow two rules here. A null notify, bus or storage counts as absent, while a
// null fsRoots or mcpExport is an error, because those two are only tested for being an array.
std::expected<CapsDecl, std::string> read_caps(const Json& v) {
  TOVEL_TRY(f, obj(v, "CapsDecl", {"grants", "fsRoots", "notify", "bus", "mcpExport", "storage"}));
  CapsDecl c;
  TOVEL_TRY(grants, f.strings("grants"));
  c.grants = std::move(grants);
  if (const Json* roots = f.find("fsRoots")) {
    if (!roots->is_array()) return std::unexpected(invalid_type(*roots, "a sequence"));
    for (const auto& r : *roots) {
      TOVEL_TRY(rf, obj(r, "FsRootDecl", {"alias", "prompt"}));
      TOVEL_TRY(alias, rf.req_string("alias"));
      TOVEL_TRY(prompt, rf.opt_string("prompt"));
      c.fsRoots.push_back(FsRootDecl{std::move(alias), std::move(prompt)});
    }
  }
  if (const Json* n = f.find("notify"); n && !n->is_null()) {
    TOVEL_TRY(nf, obj(*n, "NotifyDecl", {"scopes"}));
    TOVEL_TRY(scopes, nf.strings("scopes"));
    c.notify = NotifyDecl{std::move(scopes)};
  }
  if (const Json* b = f.find("bus"); b && !b->is_null()) {
    TOVEL_TRY(bf, obj(*b, "BusDecl", {"serves", "topics"}));
    TOVEL_TRY(serves, bf.strings("serves"));
    TOVEL_TRY(topics, bf.strings("topics"));
    c.bus = BusDecl{std::move(serves), std::move(topics)};
  }
  if (const Json* m = f.find("mcpExport")) {
    if (!m->is_array()) return std::unexpected(invalid_type(*m, "a sequence"));
    for (const auto& a : *m) {
      TOVEL_TRY(af, obj(a, "McpActionDecl", {"id", "description", "destructive", "params"}));
      McpActionDecl d;
      TOVEL_TRY(id, af.req_string("id"));
      TOVEL_TRY(desc, af.opt_string("description"));
      TOVEL_TRY(destructive, af.bool_or("destructive", false));
      d.id = std::move(id);
      // A missing description and an empty one look the same from here on.
      d.description = desc.value_or("");
      d.destructive = destructive;
      // params is copied as raw Json without a look at its shape; null leaves the member at its
      // default.
      if (const Json* p = af.find("params"); p && !p->is_null()) d.params = *p;
      c.mcpExport.push_back(std::move(d));
    }
  }
  if (const Json* s = f.find("storage"); s && !s->is_null()) {
    TOVEL_TRY(sf, obj(*s, "StorageDecl", {"server", "required"}));
    TOVEL_TRY(server, sf.opt_string("server"));
    TOVEL_TRY(required, sf.bool_or("required", false));
    c.storage = StorageDecl{server.value_or(""), required};
  }
  return c;
}

std::expected<std::string, std::string> read_text_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  // errno has to be read right after the failed open, before another call can overwrite it.
  if (!in) return std::unexpected(os_error_text(std::error_code(errno, std::generic_category())));
  std::stringstream ss;
  ss << in.rdbuf();
  std::string text = ss.str();
  if (!is_valid_utf8(text)) return std::unexpected("stream did not contain valid UTF-8");
  return text;
}

}  // namespace

// Fields are read one after another, so a manifest with several faults reports the first one met.
// The value of schemaVersion is not judged here; load_plugin_dir does that.
std::expected<PluginManifest, std::string> manifest_from_json(const Json& v) {
  TOVEL_TRY(f, obj(v, "PluginManifest",
                   {"schemaVersion", "id", "version", "engineApiRange", "entry", "engine", "wasm", "capabilities"}));
  PluginManifest m;
  TOVEL_TRY(schema, f.req_u32("schemaVersion"));
  TOVEL_TRY(id, f.req_string("id"));
  TOVEL_TRY(version, f.req_string("version"));
  TOVEL_TRY(range, f.req_string("engineApiRange"));
  const Json* entry = f.find("entry");
  // find gives a bare pointer, so the missing-field error is made by hand. A null entry is not
  // caught here but goes on to read_entry.
  if (!entry) return std::unexpected(missing_field("entry"));
  TOVEL_TRY(e, read_entry(*entry));
  m.schemaVersion = schema;
  m.id = std::move(id);
  m.version = std::move(version);
  m.engineApiRange = std::move(range);
  m.entry = std::move(e);
  if (const Json* eng = f.find("engine"); eng && !eng->is_null()) {
    TOVEL_TRY(ef, obj(*eng, "PluginEngineDeps", {"commands", "runtimes", "stores"}));
    TOVEL_TRY(commands, ef.strings("commands"));
    TOVEL_TRY(runtimes, ef.strings("runtimes"));
    TOVEL_TRY(stores, ef.strings("stores"));
    // The initialiser order is stores, commands, runtimes, not the order of the reads above. All
    // three have the same type, so a swap would still compile.
    m.engine = PluginEngineDeps{std::move(stores), std::move(commands), std::move(runtimes)};
  }
  if (const Json* w = f.find("wasm"); w && !w->is_null()) {
    TOVEL_TRY(wasm, read_wasm(*w));
    m.wasm = std::move(wasm);
  }
  if (const Json* c = f.find("capabilities"); c && !c->is_null()) {
    TOVEL_TRY(caps, read_caps(*c));
    m.capabilities = std::move(caps);
  }
  return m;
}

// Reads just what check_staged compares before an install. engineApiRange is not read, so engine
// compatibility is settled when the plugin is loaded, not when it is installed.
std::expected<StagedManifest, std::string> staged_manifest_from_json(const Json& v) {
  TOVEL_TRY(f, obj(v, "StagedManifest", {"schemaVersion", "id", "version", "entry"}));
  StagedManifest m;
  TOVEL_TRY(schema, f.req_u32("schemaVersion"));
  TOVEL_TRY(id, f.req_string("id"));
  TOVEL_TRY(version, f.req_string("version"));
  const Json* entry = f.find("entry");
  if (!entry) return std::unexpected(missing_field("entry"));
  TOVEL_TRY(ef, obj(*entry, "StagedEntry", {"ui"}));
  TOVEL_TRY(ui, ef.req_string("ui"));
  m.schemaVersion = schema;
  m.id = std::move(id);
  m.version = std::move(version);
  m.ui = std::move(ui);
  return m;
}

// Cuts the text at the first '-' or '+', then reads up to three dotted numbers, with missing ones
// as 0: "1.4.2-beta" gives 1.4.2 and "1.4" gives 1.4.0. Empty text, an empty part as in "1..2", or
// a non-digit gives nullopt. Versions that differ only in their suffix compare equal.
std::optional<Version> parse_version(std::string_view text) {
  text = text.substr(0, text.find_first_of("-+"));
  std::vector<std::string_view> parts;
  for (std::size_t start = 0;;) {
    std::size_t dot = text.find('.', start);
    parts.push_back(text.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start));
    if (dot == std::string_view::npos || parts.size() == 3) break;
    start = dot + 1;
  }
  std::uint64_t out[3] = {0, 0, 0};
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (parts[i].empty()) return std::nullopt;
    std::uint64_t v = 0;
    for (char c : parts[i]) {
      if (c < '0' || c > '9') return std::nullopt;
      auto d = static_cast<std::uint64_t>(c - '0');
      // Tests for overflow before multiplying. With v = 1844674407370955161, a digit 5 still fits
      // and gives UINT64_MAX, while a digit 6 lowers the limit to 1844674407370955160 and is
      // refused.
      if (v > (UINT64_MAX - d) / 10) return std::nullopt;
      v = v * 10 + d;
    }
    out[i] = v;
  }
  return Version{out[0], out[1], out[2]};
}

// Treats range as a minimum version within one major number. A build of 2.3.1 accepts 2.3.0 but
// refuses 2.4.0 and 1.9.0. Text such as "^2.3" does not parse and so counts as incompatible.
bool engine_api_compatible(std::string_view range) {
  auto build = parse_version(kEngineApiVersion);
  auto need = parse_version(range);
  if (!build || !need) return false;
  if (build->major != need->major) return false;
  return std::pair(build->minor, build->patch) >= std::pair(need->minor, need->patch);
}

// Judges rel by its parts before touching the disk, so "a/../b" is refused even though it would
// stay inside the folder. The error_code overload turns a missing file into false instead of an
// exception.
bool is_file_in_package(const fs::path& folder, std::string_view rel) {
  fs::path p(rel);
  if (rel.empty() || p.is_absolute()) return false;
  for (const auto& part : p) {
    if (part == "..") return false;
  }
  std::error_code ec;
  return fs::is_regular_file(folder / p, ec);
}

// The engine check comes last, so LoadIncompatible means that the manifest passed all the other
// checks. That is why this outcome still carries the manifest and the document, while LoadCorrupt
// carries only a reason.
LoadOutcome load_plugin_dir(const fs::path& folder, std::string_view expected_id) {
  auto text = read_text_file(folder / "manifest.json");
  if (!text) return LoadCorrupt{"manifest.json unreadable: " + text.error()};
  auto doc = parse_json_strict(*text);
  if (!doc) return LoadCorrupt{"manifest.json invalid JSON: " + doc.error()};
  auto m = manifest_from_json(*doc);
  if (!m) return LoadCorrupt{"manifest missing required fields: " + m.error()};
  if (m->schemaVersion != 1) return LoadCorrupt{"unsupported schemaVersion " + std::to_string(m->schemaVersion)};
  if (m->id != expected_id) return LoadCorrupt{"manifest id " + m->id + " != dir name " + std::string(expected_id)};
  if (!is_file_in_package(folder, m->entry.ui)) return LoadCorrupt{"UI entry " + m->entry.ui + " missing from package"};
  if (!engine_api_compatible(m->engineApiRange)) {
    // The text is built before the return because it reads engineApiRange, which moving *m would
    // empty.
    std::string reason =
        "requires engine API " + m->engineApiRange + " but this build is " + std::string(kEngineApiVersion);
    return LoadIncompatible{std::move(reason), std::move(*m), std::move(*doc)};
  }
  return LoadOk{std::move(*m), std::move(*doc)};
}

// Merges the declared rights into one flat set of strings, with duplicates collapsing. wasm
// capabilities and grants go in as written, the others get a prefix: a bus entry serving "x.get"
// becomes "bus:serve:x.get". fsRoots and storage add nothing.
std::set<std::string> granted_capabilities(const PluginManifest& m) {
  std::set<std::string> g;
  if (m.wasm) g.insert(m.wasm->capabilities.begin(), m.wasm->capabilities.end());
  if (m.capabilities) {
    const CapsDecl& c = *m.capabilities;
    g.insert(c.grants.begin(), c.grants.end());
    if (c.notify) {
      for (const auto& s : c.notify->scopes) g.insert("notify:" + s);
    }
    if (c.bus) {
      for (const auto& s : c.bus->serves) g.insert("bus:serve:" + s);
      for (const auto& t : c.bus->topics) g.insert("bus:pub:" + t);
    }
    for (const auto& a : c.mcpExport) g.insert("mcp-export:" + a.id);
  }
  return g;
}

// The prefix must stay equal to the one used in granted_capabilities. The set is rebuilt on each
// call.
bool plugin_serves(const PluginManifest& m, std::string_view method) {
  return granted_capabilities(m).contains("bus:serve:" + std::string(method));
}

// Looks at the wasm capabilities only, not at grants. "http:foo" yields "foo", with order and
// duplicates kept. The result is nullopt when no host is named, so a caller never receives an
// empty list.
std::optional<std::vector<std::string>> allowed_hosts(const PluginManifest& m) {
  if (!m.wasm) return std::nullopt;
  std::vector<std::string> hosts;
  for (const auto& c : m.wasm->capabilities) {
    if (c.size() >= 5 && c.compare(0, 5, "http:") == 0) hosts.push_back(c.substr(5));
  }
  if (hosts.empty()) return std::nullopt;
  return hosts;
}

}  // namespace tovel::plugins
