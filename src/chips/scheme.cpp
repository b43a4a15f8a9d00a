// The "tovel-plugin" scheme: package files of installed, development and
// side-loaded chips, files under a chip's bound folder roots, and blobs.
// Every refusal is the same bare 404.
#include <sys/stat.h>

#include <memory>
#include <vector>

#include "chips.h"
#include "plugins/plugins_app.h"
#include "tovel/caps/blob_pool.h"
#include "tovel/caps/fs_roots.h"
#include "tovel/caps/roots_file.h"
#include "tovel/plugins/manifest.h"
#include "tovel/plugins/registry.h"

namespace fs = std::filesystem;

namespace tovel::chips {

namespace {

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Decodes one pass only: "%41" becomes "A" and "%252e" becomes "%2e", not ".". A "%" without two
// hex digits after it is kept as it stands, so "%4" and "%zz" come out unchanged.
std::string percent_decode(std::string_view s) {
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '%' && i + 2 < s.size()) {
      int hi = hex_value(s[i + 1]), lo = hex_value(s[i + 2]);
      if (hi >= 0 && lo >= 0) {
        out.push_back(static_cast<char>(hi * 16 + lo));
        i += 2;
        continue;
      }
    }
    out.push_back(s[i]);
  }
  return out;
}

// The URL's path, without scheme, host, query or fragment.
std::string_view url_path(std::string_view url) {
  if (std::size_t scheme = url.find("://"); scheme != std::string_view::npos) {
    url.remove_prefix(scheme + 3);
    std::size_t slash = url.find_first_of("/?#");
    url.remove_prefix(slash == std::string_view::npos ? url.size() : slash);
  }
  return url.substr(0, url.find_first_of("?#"));
}

// Splits first and decodes each piece afterwards, so an encoded slash stays inside its segment,
// where bad_segment can see it. Empty pieces are dropped: "/a//b/" gives "a" and "b".
std::vector<std::string> segments_of(std::string_view path) {
  std::vector<std::string> out;
  while (!path.empty()) {
    std::size_t slash = path.find('/');
    std::string_view piece = path.substr(0, slash);
    if (!piece.empty()) out.push_back(percent_decode(piece));
    if (slash == std::string_view::npos) break;
    path.remove_prefix(slash + 1);
  }
  return out;
}

// Expects decoded text. The explicit length 3 matters: without it the view would end at the NUL
// and that character would not be looked for.
bool bad_segment(const std::string& s) {
  return s == "." || s == ".." || s.find_first_of(std::string_view("/\\\0", 3)) != std::string::npos;
}

// Compares whole components, so "/p/ab" is not inside "/p/a", while a path equal to the base is.
// Nothing is resolved here; both paths must already be canonical for the answer to hold against
// links and "..".
bool inside(const fs::path& base, const fs::path& p) {
  auto b = base.begin(), e = base.end();
  auto q = p.begin();
  for (; b != e; ++b, ++q) {
    if (q == p.end() || *q != *b) return false;
  }
  return true;
}

// The type comes from `typed_as`, since the path that is read may be a descriptor's and carry no
// useful extension.
SchemeReply ok(const fs::path& file, const fs::path& typed_as) {
  SchemeReply r;
  r.status = 200;
  r.mime = mime_for_extension(typed_as);
  r.file = file;
  return r;
}

// Applied to root files and blobs, but not to package files, whose scripts keep their type so that
// they can run.
SchemeReply as_content(SchemeReply r) {
  r.mime = content_mime(r.mime);
  r.headers = content_headers();
  return r;
}

bool regular(const fs::path& p) {
  std::error_code ec;
  return fs::is_regular_file(p, ec);
}

// Needs at least three segments, which serve_plugin_scheme ensures. {"notes", "dist", "app.js"}
// reads "notes/dist/app.js" under the installed folder; {"notes", "__dev__", "app.js"} reads
// "notes/app.js" under the development one. The id must belong to a usable chip in the registry's
// snapshot.
SchemeReply package_branch(App& app, const std::vector<std::string>& seg) {
  bool known = false;
  for (const auto& p : plugin_registry(app)->snapshot()) {
    if (p.id == seg[0] && p.usable()) {
      known = true;
      break;
    }
  }
  if (!known) return {};
  const plugins::PluginFolders folders = plugins::default_plugin_folders();
  fs::path base;
  std::size_t from = 1;
  if (seg[1] == "__dev__") {
    base = folders.dev;
    from = 2;
  } else if (seg[1] == "__side__") {
    if (seg.size() < 4) return {};
    base = folders.sideload;
    from = 2;
  } else {
    base = folders.installed;
  }
  // A chip's files stay in the chip's own folder: a link into another
  // chip's folder is as far out as one out of the packages.
  const fs::path own = base / seg[0];
  fs::path candidate = own;
  for (std::size_t i = from; i < seg.size(); ++i) candidate /= seg[i];
  std::error_code ec;
  // Both sides are resolved before they are compared; otherwise a link higher up in the packages
  // path would make the prefixes differ. canonical also fails on a missing file, which ends in the
  // same refusal.
  fs::path canon_base = fs::canonical(own, ec);
  if (ec) return {};
  fs::path canon = fs::canonical(candidate, ec);
  if (ec || !inside(canon_base, canon) || !regular(canon)) return {};
  return ok(canon, canon);
}

// Segments are "__fs__", chip id, root alias, then the relative path. The chip must hold the
// "fs:read:" grant for that very alias.
SchemeReply roots_branch(App& app, const std::vector<std::string>& seg) {
  auto entry = plugin_registry(app)->find_installed_plugin(seg[1]);
  if (!entry || entry->manifest() == nullptr) return {};
  const plugins::PluginManifest& m = *entry->manifest();
  const std::string& alias = seg[2];
  if (!plugins::granted_capabilities(m).contains("fs:read:" + alias)) return {};
  std::set<std::string> declared;
  if (m.capabilities) {
    for (const auto& r : m.capabilities->fsRoots) declared.insert(r.alias);
  }
  caps::FsRoots roots;
  // A stored binding counts only while the manifest still declares its alias.
  for (const auto& b : caps::read_root_bindings(seg[1])) {
    if (declared.contains(b.alias)) (void)roots.bind(b.alias, b.path);
  }
  std::string rel = seg[3];
  for (std::size_t i = 4; i < seg.size(); ++i) rel += "/" + seg[i];
  // Opened beneath the root without following links, then served through
  // its descriptor: a link swapped in after the check cannot lead out.
  auto opened = roots.open(alias, rel);
  if (!opened || !S_ISREG(opened->status().st_mode)) return {};
  auto file = std::make_shared<caps::RootFile>(std::move(*opened));
  SchemeReply r = as_content(ok(file->fd_path(), file->path()));
  // The reply keeps the file object alive: `fd_path` is of use only while that descriptor stays
  // open.
  r.hold = std::move(file);
  return r;
}

SchemeReply blob_branch(const std::string& id) {
  auto path = caps::blob_resolve(caps::blobs_dir(), id);
  if (!path || !regular(*path)) return {};
  return as_content(ok(*path, fs::path(id)));
}

}  // namespace

// Only the text after the last dot counts, with case: "a.min.js" is a script, while "a.JS", "js"
// and ".js" get the octet-stream type.
std::string mime_for_extension(const fs::path& path) {
  const std::string name = path.filename().string();
  std::size_t dot = name.rfind('.');
  if (dot == std::string::npos || dot == 0) return "application/octet-stream";
  const std::string ext = name.substr(dot + 1);
  static const std::pair<const char*, const char*> table[] = {
      {"js", "text/javascript"},  {"mjs", "text/javascript"},  {"css", "text/css"},
      {"json", "application/json"}, {"map", "application/json"}, {"wasm", "application/wasm"},
      {"svg", "image/svg+xml"},   {"png", "image/png"},          {"jpg", "image/jpeg"},
      {"jpeg", "image/jpeg"},     {"gif", "image/gif"},          {"woff2", "font/woff2"},
  };
  for (const auto& [e, mime] : table) {
    if (ext == e) return mime;
  }
  return "application/octet-stream";
}

std::map<std::string, std::string> content_headers() {
  return {{"Content-Security-Policy", "sandbox"}, {"X-Content-Type-Options", "nosniff"}};
}

// Together with "nosniff" this keeps a browser from running such a file as a script.
std::string content_mime(std::string_view mime) { return std::string(mime == "text/javascript" ? "text/plain" : mime); }

SchemeReply serve_plugin_scheme(App& app, std::string_view url) {
  const std::vector<std::string> seg = segments_of(url_path(url));
  if (seg.size() < 2) return {};
  // The branches append segments to paths without looking at them again, so this must come first.
  // A decoded segment starting with "/" would replace the whole base when appended.
  for (const auto& s : seg) {
    if (bad_segment(s)) return {};
  }
  if (seg[0] == "blob" && seg.size() == 2) return blob_branch(seg[1]);
  if (seg[0] == "__fs__") return seg.size() < 4 ? SchemeReply{} : roots_branch(app, seg);
  if (seg.size() == 2) return {};
  return package_branch(app, seg);
}

}  // namespace tovel::chips
