// The file-system half of the wipe: which paths are the application's, and
// removing them without ever leaving the application's own files.
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>

#include "tovel/core/text.h"
#include "tovel/stores/store_io.h"
#include "wipe.h"

namespace tovel {

namespace fs = std::filesystem;

namespace {

std::string lower_ascii(std::string s) {
  // The cast matters because tolower is undefined for negative char values, which bytes above 127
  // can be.
  for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

fs::path xdg_dir(const char* var, const fs::path& fallback) {
  // A relative or empty value is ignored in favour of the fallback, so the roots do not depend on
  // the working directory.
  if (const char* v = std::getenv(var); v != nullptr && *v == '/') return fs::path(v);
  return fallback;
}

bool overridden() {
  const char* v = std::getenv("TOVEL_DATA_DIR");
  // A blank or non-UTF-8 value counts as not set.
  return v != nullptr && is_valid_utf8(v) && !is_blank(v);
}

// Component-wise: a folder lies inside itself.
bool lies_inside(const fs::path& folder, const fs::path& path) {
  // Comparing whole components keeps "/a/b" from containing "/a/bc", which a string prefix test
  // would allow. The test is purely textual: links are not resolved and ".." is not folded.
  auto f = folder.begin(), p = path.begin();
  for (; f != folder.end(); ++f, ++p) {
    if (f->empty()) continue;  // a trailing separator
    if (p == path.end() || *f != *p) return false;
  }
  return true;
}

// Rejects the root directory, paths ending in a separator and paths with dot components.
// lies_inside relies on this, since "/home/u/.cache/../x" would otherwise pass as lying inside the
// cache folder.
bool clean_absolute(const fs::path& t) {
  if (!t.is_absolute() || !t.has_filename() || !t.has_parent_path() || t.parent_path() == t) return false;
  for (const auto& c : t) {
    if (c == "." || c == "..") return false;
  }
  return true;
}

}  // namespace

void merge_wipe_report(WipeReport& into, const WipeReport& from) {
  into.removed.insert(into.removed.end(), from.removed.begin(), from.removed.end());
  into.missing += from.missing;
  into.failed.insert(into.failed.end(), from.failed.begin(), from.failed.end());
  into.refused.insert(into.refused.end(), from.refused.begin(), from.refused.end());
  into.notes.insert(into.notes.end(), from.notes.begin(), from.notes.end());
}

Json to_json(const WipeReport& r) {
  Json j = Json::object();
  j["removed"] = r.removed;
  j["missing"] = r.missing;
  j["failed"] = r.failed;
  j["refused"] = r.refused;
  j["notes"] = r.notes;
  return j;
}

WipePaths compute_wipe_paths(const std::string& identifier) {
  WipePaths p;
  p.identifier = identifier;
  // Without a home directory the fallbacks land under a placeholder folder, so the paths stay
  // absolute.
  p.home = home_dir().value_or(fs::path("/nonexistent-home"));
  p.app_support = xdg_dir("XDG_DATA_HOME", p.home / ".local/share");
  p.config = xdg_dir("XDG_CONFIG_HOME", p.home / ".config");
  p.caches = xdg_dir("XDG_CACHE_HOME", p.home / ".cache");
  p.state = xdg_dir("XDG_STATE_HOME", p.home / ".local/state");
  p.temp = xdg_dir("TMPDIR", "/tmp");
  p.data_dir = data_dir();
  p.data_dir_overridden = overridden();
  return p;
}

// The gate for each removal: the path must be well formed, must not contain a shared root, must
// lie under an allowed root and must also match one of the naming rules at the end.
bool owned_by_app(const WipePaths& p, const fs::path& t) {
  if (!clean_absolute(t)) return false;
  const fs::path fixed[] = {p.home, p.app_support, p.config, p.caches, p.state, p.temp};
  for (const auto& root : fixed) {
    // The target is the folder argument here, so this refuses a root itself and its ancestors:
    // with config at "/home/u/.config", both that folder and "/home/u" are refused.
    if (lies_inside(t, root)) return false;
  }
  std::vector<fs::path> allowed(std::begin(fixed), std::end(fixed));
  // The data directory can be set by the user, so it becomes a root of its own only if its last
  // component contains "tovel" in any case and it holds none of the shared folders.
  bool data_allowed = p.data_dir.is_absolute() &&
                      lower_ascii(p.data_dir.filename().string()).find("tovel") != std::string::npos &&
                      std::none_of(std::begin(fixed), std::end(fixed),
                                   [&](const fs::path& r) { return lies_inside(p.data_dir, r); });
  if (data_allowed) allowed.push_back(p.data_dir);
  if (std::none_of(allowed.begin(), allowed.end(), [&](const fs::path& r) { return lies_inside(r, t); })) return false;

  const std::string name = t.filename().string();
  const std::string parent = t.parent_path().filename().string();
  const std::string& id = p.identifier;
  // A short, dotless or separator-bearing identifier could match unrelated names, so the
  // identifier rule is switched off for it.
  bool id_usable = id.size() >= 5 && id.find('.') != std::string::npos && id.find('/') == std::string::npos &&
                   id.find('\\') == std::string::npos && !id.starts_with(".");
  // Inside an accepted data directory any name qualifies, the directory itself included.
  if (data_allowed && lies_inside(p.data_dir, t)) return true;
  // The dot keeps neighbours apart: for "org.app", "org.app.old" matches and "org.apple" does not.
  if (id_usable && (name == id || name.starts_with(id + "."))) return true;
  // Only direct children of the temporary folder match by this prefix.
  if (t.parent_path() == p.temp && lower_ascii(name).starts_with("tovel-")) return true;
  if (name == "Tovel.desktop" && parent == "autostart") return true;
  if (name == "dcc-relay.json" && parent == "Tovel") return true;
  return false;
}

namespace {

struct Target {
  fs::path path;
  // When set, the target is removed only if it is a regular file containing this text.
  std::optional<std::string> marker;
};

std::string errno_text(int e) { return std::string(std::strerror(e)) + " (os error " + std::to_string(e) + ")"; }

bool file_contains(const fs::path& p, const std::string& marker) {
  std::ifstream in(p, std::ios::binary);
  // A file that cannot be read counts as lacking the marker and is therefore kept.
  if (!in) return false;
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str().find(marker) != std::string::npos;
}

}  // namespace

// Builds the target list, drops duplicates, then checks and removes one target at a time. A
// refusal or failure skips that target and the rest still run.
WipeReport remove_owned_paths(const WipePaths& p, bool full) {
  std::vector<Target> targets;
  if (full) {
    targets.push_back({p.data_dir, {}});
    targets.push_back({p.app_support / p.identifier, {}});
    targets.push_back({p.config / p.identifier, {}});
    targets.push_back({p.caches / p.identifier, {}});
    targets.push_back({p.state / p.identifier, {}});
    // The autostart entry and the temporary files below are not tied to a data directory, so an
    // overridden one leaves them alone.
    if (!p.data_dir_overridden) targets.push_back({p.config / "autostart" / "Tovel.desktop", "Tovel"});
  } else {
    for (const char* n : {"plugins-data", "knowledge", "artistvault", "tovelsync", "open-files"}) {
      targets.push_back({p.data_dir / n, {}});
    }
  }
  if (!p.data_dir_overridden) {
    std::vector<fs::path> temp_entries;
    std::error_code ec;
    // An unreadable temporary folder just ends the scan. Paths are collected and sorted first
    // because directory order is unspecified.
    for (auto it = fs::directory_iterator(p.temp, ec); !ec && it != fs::directory_iterator(); it.increment(ec)) {
      if (lower_ascii(it->path().filename().string()).starts_with("tovel-")) temp_entries.push_back(it->path());
    }
    std::sort(temp_entries.begin(), temp_entries.end());
    for (auto& e : temp_entries) targets.push_back({e, {}});
  }
  // The data directory may equal another target, such as the identifier's folder under
  // app_support. Handled twice, it would be reported as removed and then also as missing.
  std::vector<Target> unique;
  for (auto& t : targets) {
    if (std::none_of(unique.begin(), unique.end(), [&](const Target& u) { return u.path == t.path; })) {
      unique.push_back(std::move(t));
    }
  }

  WipeReport r;
  for (const auto& t : unique) {
    const std::string shown = t.path.string();
    if (!owned_by_app(p, t.path)) {
      r.refused.push_back(shown);
      continue;
    }
    struct stat st;
    // lstat describes a link and not what it points to, so a link to a folder takes the unlink
    // branch below and the folder behind it stays. An absent target is only counted.
    if (::lstat(t.path.c_str(), &st) != 0) {
      if (errno == ENOENT) {
        ++r.missing;
      } else {
        r.failed.push_back(shown + ": " + errno_text(errno));
      }
      continue;
    }
    if (t.marker) {
      if (!S_ISREG(st.st_mode) || !file_contains(t.path, *t.marker)) {
        r.notes.push_back("kept " + shown + " (not Tovel's)");
        continue;
      }
    }
    if (S_ISDIR(st.st_mode)) {
      if (auto fail = remove_tree(t.path)) {
        r.failed.push_back(shown + ": " + *fail);
        continue;
      }
    } else if (::unlink(t.path.c_str()) != 0) {
      r.failed.push_back(shown + ": " + errno_text(errno));
      continue;
    }
    r.removed.push_back(shown);
  }
  return r;
}

}  // namespace tovel
