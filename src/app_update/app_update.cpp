/*
 * Finds, downloads, verifies and installs a newer build of the app. A check reads the release feed
 * and stores a newer version as the single pending entry; the download fills that entry with
 * bytes, but only after the signature and the version it names have been checked; the install
 * takes those bytes, replaces the program and asks the shell to restart. The install step runs the
 * earlier steps itself when they have not been done. The pending entry is shared between commands
 * under its mutex, which is released during network work, so code that comes back from a request
 * must check that the entry is still the same version.
 */
#include "app_update.h"

#include <sys/utsname.h>

#include <atomic>
#include <filesystem>

#include "app_config.h"
#include "chips/minisign.h"
#include "shell/shell_host.h"
#include "tovel/plugins/package.h"
#include "update_install.h"
#include "tovel/core/log.h"
#include "tovel/core/text.h"
#include "tovel/http/http_client.h"
#include "tovel/http/url.h"

namespace tovel {

namespace {

constexpr const char* kTarget = "linux";

// Looking up and creating happen under one lock, so two commands arriving together cannot each
// register their own state and lose sight of the other's entry.
PendingUpdate& pending(App& app) {
  static std::mutex init_mu;
  std::lock_guard lock(init_mu);
  auto s = app.get<PendingUpdate>();
  if (!s) {
    s = std::make_shared<PendingUpdate>();
    app.manage<PendingUpdate>(s);
  }
  return *s;
}

// The cloud base: the settings' address when one is set, else the built-in
// one; trailing "/" removed.
std::string cloud_base(App& app) {
  std::optional<std::string> configured;
  {
    std::lock_guard lock(app.core().settings_mu);
    configured = app.core().settings.value.cloudUrl;
  }
  // A setting of only whitespace counts as unset. The slashes go because update_feed_url appends a
  // path that begins with one.
  std::string base = configured && !is_blank(*configured) ? std::string(trim_unicode_ws(*configured))
                                                          : app_config().cloudUrl;
  while (!base.empty() && base.back() == '/') base.pop_back();
  return base;
}

// When a test seam is registered, its certificate file is used here, its key in updater_key and
// its program path, unless empty, in running_program.
std::expected<HttpClient, std::string> updater_client(App& app, std::uint64_t timeout) {
  auto client = make_http_client(timeout);
  if (!client) return std::unexpected(client.error());
  if (auto seam = app.get<UpdaterTestSeam>()) client->options().ca_file = seam->ca_file;
  return client;
}

std::string updater_key(App& app) {
  if (auto seam = app.get<UpdaterTestSeam>()) return seam->public_key;
  return updater_public_key();
}

struct Semver {
  std::uint64_t major = 0, minor = 0, patch = 0;
  std::vector<std::string> pre;
};

// Accepts plain decimal digits without a leading zero, so "0" passes and "01" does not. The limit
// of 18 digits keeps the sum far below the 64-bit maximum, so the multiplication cannot overflow.
std::optional<std::uint64_t> number(std::string_view s) {
  if (s.empty() || s.size() > 18 || (s.size() > 1 && s[0] == '0')) return std::nullopt;
  std::uint64_t n = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    n = n * 10 + static_cast<std::uint64_t>(c - '0');
  }
  return n;
}

// Build metadata after "+" is dropped first, as it plays no part in the order. "1.2.3-rc.1+b5"
// gives 1, 2, 3 and the pre-release parts "rc" and "1"; only the first "-" splits, so later ones
// stay inside the parts.
std::optional<Semver> parse_semver(std::string_view s) {
  if (auto plus = s.find('+'); plus != std::string_view::npos) s = s.substr(0, plus);
  std::string_view core = s, pre;
  if (auto dash = s.find('-'); dash != std::string_view::npos) {
    core = s.substr(0, dash);
    pre = s.substr(dash + 1);
    if (pre.empty()) return std::nullopt;
  }
  Semver v;
  std::uint64_t* parts[3] = {&v.major, &v.minor, &v.patch};
  std::size_t start = 0;
  for (int i = 0; i < 3; ++i) {
    std::size_t end = core.find('.', start);
    if ((i < 2) != (end != std::string_view::npos)) return std::nullopt;
    if (end == std::string_view::npos) end = core.size();
    auto n = number(core.substr(start, end - start));
    if (!n) return std::nullopt;
    *parts[i] = *n;
    start = end + 1;
  }
  std::size_t p = 0;
  // The bound includes pre.size() so that a trailing dot is noticed: for "rc." the second round
  // starts at 3, finds an empty part and rejects the version.
  while (!pre.empty() && p <= pre.size()) {
    std::size_t end = pre.find('.', p);
    if (end == std::string_view::npos) end = pre.size();
    if (end == p) return std::nullopt;
    v.pre.emplace_back(pre.substr(p, end - p));
    p = end + 1;
  }
  return v;
}

// The signature's trusted comment, which the signature covers, names the
// build it was made for ("file:{name}" among its tab-separated fields); the
// version offered must be the one in that name, or an older signed build
// could be offered as a newer one.
std::expected<void, std::string> signed_for_version(std::string_view signature_base64, std::string_view version) {
  // The comment proves nothing until the signature itself has been verified, so download_pending
  // calls this only after that check.
  auto text = plugins::decode_base64_text(signature_base64);
  if (!text) return std::unexpected("the signature is unreadable: " + text.error());
  auto sig = chips::parse_minisign_signature(*text);
  if (!sig) return std::unexpected("the signature is unreadable: " + sig.error());
  std::string_view comment = sig->trusted_comment;
  std::optional<std::string_view> file;
  while (!comment.empty()) {
    std::string_view field = comment.substr(0, comment.find('\t'));
    if (field.starts_with("file:")) file = field.substr(5);
    // Skips the field and its tab. The last field has no tab, so the length is capped at what is
    // left; going past the end would be undefined.
    comment.remove_prefix(std::min(comment.size(), field.size() + 1));
  }
  if (!file) return std::unexpected(std::string("the signature does not name the build it was made for"));
  if (!file_name_names_version(*file, version))
    return std::unexpected("the signature was made for " + std::string(*file) + ", not for version " +
                           std::string(version));
  return {};
}

// While none is true there is no newer version and entry is left at its defaults.
struct Found {
  bool none = true;
  PendingEntry entry;
};

std::expected<Found, std::string> check_feed(App& app) {
  const std::string url = update_feed_url(cloud_base(app));
  auto parsed = parse_url(url);
  if (!parsed) return std::unexpected("bad cloud url: " + parsed.error());
  // Any page may change the cloud address, so the feed is only ever read over
  // https, and what it points to is only ever installed once its signature
  // checks out.
  if (parsed->scheme != "https") return std::unexpected("update endpoint must use https: " + url);
  auto client = updater_client(app, 30);
  if (!client) return std::unexpected("http client: " + client.error());
  HttpRequest req;
  req.url = url;
  req.headers.emplace_back("Accept", "application/json");
  auto res = client->send(req);
  auto failed = [](const std::string& why) { return std::unexpected("update check failed: " + why); };
  if (!res) return failed(res.error().text);
  Found found;
  // HTTP 204 is the feed's way of saying there is nothing to offer, not a failure.
  if (res->status == 204) return found;
  if (res->status < 200 || res->status > 299) return failed("the feed answered HTTP " + std::to_string(res->status));
  auto doc = parse_json_strict(res->body);
  if (!doc) return failed("the release document is not JSON: " + doc.error());
  if (!doc->is_object() || !doc->contains("version") || !(*doc)["version"].is_string())
    return failed("the release document has no version");
  std::string version = (*doc)["version"].get<std::string>();
  // The prefix has to go before the comparison, as parse_semver would reject "v1.4.0"; the stored
  // version is "1.4.0".
  if (version.starts_with("v")) version.erase(0, 1);
  auto order = compare_versions(version, app_version());
  if (!order) return failed("the release version " + version + " is not a semantic version");
  // An equal or older release counts as up to date, so the feed cannot cause a downgrade.
  if (*order <= 0) return found;
  // Without a "platforms" member the url and signature are read from the top level; with one they
  // must come from this machine's entry, such as "linux-x86_64". The pointer refers into doc,
  // which outlives its use.
  const Json* where = &*doc;
  const std::string platform = std::string(kTarget) + "-" + update_arch();
  if (doc->contains("platforms")) {
    const Json& platforms = (*doc)["platforms"];
    if (!platforms.is_object() || !platforms.contains(platform))
      return failed("the release document has no entry for " + platform);
    where = &platforms[platform];
  }
  if (!where->is_object() || !where->contains("url") || !(*where)["url"].is_string() ||
      !where->contains("signature") || !(*where)["signature"].is_string())
    return failed("the release document has no url and signature for " + platform);
  found.none = false;
  found.entry.version = version;
  found.entry.current_version = app_version();
  if (doc->contains("notes") && (*doc)["notes"].is_string()) found.entry.notes = (*doc)["notes"].get<std::string>();
  found.entry.url = (*where)["url"].get<std::string>();
  found.entry.signature = (*where)["signature"].get<std::string>();
  return found;
}

void store_found(App& app, const Found& found);

std::expected<Json, std::string> app_update_check(App& app) {
  auto found = check_feed(app);
  if (!found) {
    log_event(LogLevel::Warn, "app_update", found.error());
    return std::unexpected(found.error());
  }
  // A failed check has already returned, so it leaves an earlier pending entry, and any bytes it
  // holds, untouched.
  store_found(app, *found);
  if (found->none) {
    log_event(LogLevel::Debug, "app_update", "up to date");
    return Json(nullptr);
  }
  const PendingEntry& e = found->entry;
  log_event(LogLevel::Info, "app_update", "update available: " + e.current_version + " -> " + e.version);
  Json j = Json::object();
  j["version"] = e.version;
  j["currentVersion"] = e.current_version;
  if (e.notes && !e.notes->empty()) j["notes"] = *e.notes;
  return j;
}

// An entry of the same version is kept as it is, because replacing it would throw away bytes
// already downloaded. A different version replaces the entry together with its bytes, and an
// up-to-date answer clears it.
void store_found(App& app, const Found& found) {
  auto& state = pending(app);
  if (found.none) {
    std::lock_guard lock(state.mu);
    state.entry.reset();
    return;
  }
  std::lock_guard lock(state.mu);
  if (!state.entry || state.entry->version != found.entry.version) state.entry = found.entry;
}

// Works on a copy of the pending entry, so the lock is not held while downloading. On success the
// returned entry has its bytes set, which install_restart relies on when it dereferences them.
std::expected<PendingEntry, std::string> download_pending(App& app) {
  auto& state = pending(app);
  std::optional<PendingEntry> entry;
  {
    std::lock_guard lock(state.mu);
    entry = state.entry;
  }
  if (!entry) return std::unexpected(std::string("no update to download"));
  // Bytes are stored only after both checks below have passed, so their presence means the work is
  // done and the install step does not download again.
  if (entry->bytes) return *entry;
  const std::string& v = entry->version;
  auto failed = [&](const std::string& why) { return std::unexpected("download of " + v + " failed: " + why); };
  auto parsed = parse_url(entry->url);
  if (!parsed) return failed(parsed.error());
  if (parsed->scheme != "https") return failed("the archive address must use https: " + entry->url);
  log_event(LogLevel::Info, "app_update", "downloading " + v + " from " + entry->url);
  auto client = updater_client(app, 30);
  if (!client) return failed("http client: " + client.error());
  client->options().stall_timeout_secs = 60;
  auto bytes = std::make_shared<std::vector<std::uint8_t>>();
  std::atomic<std::uint64_t> downloaded{0};
  // Stays null until a readable content-length arrives, so progress events can carry a null total.
  Json total = nullptr;
  HttpRequest req;
  req.url = entry->url;
  req.headers.emplace_back("Accept", "application/octet-stream");
  req.on_headers = [&](const HttpHeaders& headers) {
    for (const auto& [k, val] : headers)
      if (k == "content-length") {
        auto parsed = parse_json(val);
        auto n = parsed ? read_u64(*parsed) : std::expected<std::uint64_t, std::string>(std::unexpected(parsed.error()));
        if (n) total = *n;
      }
  };
  req.on_body = [&](const char* data, std::size_t len) {
    bytes->insert(bytes->end(), data, data + len);
    // fetch_add returns the value before the addition, so len is added again: pieces of 1000 and
    // 500 bytes report 1000 and then 1500.
    const std::uint64_t now = downloaded.fetch_add(len) + len;
    Json p = Json::object();
    p["downloaded"] = now;
    p["total"] = total;
    app.events().emit(app_config().appUpdateProgressEvent, p);
    return true;
  };
  auto res = client->send(req);
  if (!res) return failed(res.error().text);
  // The body of an error reply has been collected by now as well, so the status must be checked
  // before the bytes are treated as an archive.
  if (res->status < 200 || res->status > 299) return failed("the server answered HTTP " + std::to_string(res->status));
  std::string_view data(reinterpret_cast<const char*>(bytes->data()), bytes->size());
  // The signature is checked over the whole archive exactly as received, and the version named in
  // it afterwards. Either failure returns before the bytes reach the shared entry.
  if (auto ok = chips::verify_chip_signature(updater_key(app), entry->signature, data); !ok)
    return failed(ok.error().text);
  if (auto bound = signed_for_version(entry->signature, v); !bound) return failed(bound.error());
  log_event(LogLevel::Info, "app_update",
            "downloaded " + v + " (" + std::to_string(bytes->size()) + " bytes, signature ok)");
  entry->bytes = bytes;
  {
    std::lock_guard lock(state.mu);
    // A check may have replaced or cleared the entry in the meantime. If 1.5.0 took the place of
    // 1.4.0 during the download, the 1.4.0 bytes go to this caller only and are not attached to
    // the wrong version.
    if (state.entry && state.entry->version == v) state.entry->bytes = bytes;
  }
  return *entry;
}

// The running program's path.
std::expected<std::filesystem::path, std::string> running_program(App& app) {
  if (auto seam = app.get<UpdaterTestSeam>(); seam && !seam->program.empty()) return seam->program;
  std::error_code ec;
  // The kernel's link names the executable really running, whatever name or working folder it was
  // started with.
  auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) return std::unexpected("cannot find the installed program: " + ec.message());
  // A copy installed by the system's package manager is updated there, never
  // by writing into a shared system folder.
  const std::string dir = exe.parent_path().string();
  // These are plain prefixes of the folder: "/usr/lib/tovel" and "/lib64" are refused, while
  // "/opt/tovel" passes.
  for (const char* shared : {"/usr/", "/bin", "/sbin", "/lib"})
    if (dir.starts_with(shared))
      return std::unexpected("this copy lives in " + dir + ", which the system's package manager keeps");
  return exe;
}

std::expected<void, std::string> install_restart(App& app) {
  bool have = false;
  {
    auto& state = pending(app);
    std::lock_guard lock(state.mu);
    have = state.entry.has_value();
  }
  // With nothing pending, the feed is read once more, so the button also works without an earlier
  // check. If another check clears the entry after this point, download_pending reports that there
  // is nothing to download.
  if (!have) {
    log_event(LogLevel::Info, "app_update", "install pressed with nothing pending; re-checking the feed");
    auto found = check_feed(app);
    if (!found) return std::unexpected(found.error());
    store_found(app, *found);
    if (found->none) return std::unexpected(std::string("no newer version is available"));
  }
  auto entry = download_pending(app);
  if (!entry) return std::unexpected(entry.error());
  const std::string& v = entry->version;
  // Cleaning must come after the download has been verified, since the signature covers the
  // archive as received and not a rewritten copy.
  auto cleaned = clean_update_archive(*entry->bytes);
  if (!cleaned) return std::unexpected(cleaned.error());
  // Points at the verified bytes, or below at the cleaned copy when one was made. Both owners,
  // entry and cleaned, live until the function returns.
  const std::vector<std::uint8_t>* to_install = entry->bytes.get();
  if (*cleaned) {
    log_event(LogLevel::Warn, "app_update",
              "update archive " + v + " carried " + std::to_string((*cleaned)->skipped) +
                  " AppleDouble/./ entries; installing a cleaned copy (" + std::to_string((*cleaned)->kept) +
                  " entries)");
    to_install = &(*cleaned)->bytes;
  }
  log_event(LogLevel::Info, "app_update", "installing " + v);
  auto program = running_program(app);
  if (!program) return std::unexpected("install of " + v + " failed: " + program.error());
  if (auto r = install_update(*program, *to_install); !r) return std::unexpected("install of " + v + " failed: " + r.error());
  log_event(LogLevel::Info, "app_update", "installed; restarting");
  // Reached only when the install succeeded; every failure above returns without a restart.
  if (auto shell = app.get<ShellHost>()) shell->restart();
  return {};
}

}  // namespace

// Gives the machine name from the kernel, such as "x86_64". It is part of both the feed address
// and the platform key, so changing its form changes which release is found.
std::string update_arch() {
  struct utsname u{};
  if (::uname(&u) != 0) return "unknown";
  return u.machine;
}

// The base must come without a trailing slash. On an x86_64 machine the path ends in
// "stable/linux-x86_64/latest.json".
std::string update_feed_url(std::string_view base) {
  return std::string(base) + "/storage/v1/object/public/downloads/updates/stable/" + kTarget + "-" + update_arch() +
         "/latest.json";
}

bool file_name_names_version(std::string_view name, std::string_view version) {
  if (version.empty()) return false;
  auto sep = [](char c) { return c == ' ' || c == '_' || c == '-'; };
  // Goes on after a failed match, since the same digits may occur earlier inside a longer number:
  // in "app-1.2.30_1.2.3" only the second place counts.
  for (std::size_t at = name.find(version); at != std::string_view::npos; at = name.find(version, at + 1)) {
    std::size_t lead = at;
    // A "v" belongs to the version only if a separator or the start of the name precedes it, so
    // "rev1.2.3" fails.
    if (lead > 0 && name[lead - 1] == 'v') --lead;
    const bool starts = lead == 0 || sep(name[lead - 1]);
    const std::size_t end = at + version.size();
    const bool ends = end == name.size() || name[end] == ' ' || name[end] == '_' ||
                      (name[end] == '.' && (end + 1 == name.size() || name[end + 1] < '0' || name[end + 1] > '9'));
    if (starts && ends) return true;
  }
  return false;
}

// Returns a negative, zero or positive order, or nothing when either version cannot be parsed.
// Versions that differ only in build metadata compare as equal.
std::optional<int> compare_versions(std::string_view a, std::string_view b) {
  auto x = parse_semver(a), y = parse_semver(b);
  if (!x || !y) return std::nullopt;
  auto cmp = [](std::uint64_t p, std::uint64_t q) { return p < q ? -1 : p > q ? 1 : 0; };
  for (auto [p, q] : {std::pair{x->major, y->major}, {x->minor, y->minor}, {x->patch, y->patch}})
    if (int c = cmp(p, q)) return c;
  // A release without a pre-release part ranks above one with it.
  if (x->pre.empty() || y->pre.empty()) return x->pre.empty() == y->pre.empty() ? 0 : (x->pre.empty() ? 1 : -1);
  // Parts are compared in pairs and the first difference decides. Two numbers compare by value, so
  // rc.2 is below rc.10; a number ranks below a word, so alpha.1 is below alpha.beta; two words
  // compare as text.
  for (std::size_t i = 0; i < std::min(x->pre.size(), y->pre.size()); ++i) {
    auto n = number(x->pre[i]), m = number(y->pre[i]);
    if (n && m) {
      if (int c = cmp(*n, *m)) return c;
    } else if (n || m) {
      return n ? -1 : 1;
    } else if (x->pre[i] != y->pre[i]) {
      return x->pre[i] < y->pre[i] ? -1 : 1;
    }
  }
  // With all shared parts equal, the longer list ranks higher, so rc is below rc.1.
  return cmp(x->pre.size(), y->pre.size());
}

// The check logs its own failure, so its handler only passes the text on. The other two log here,
// because their functions merely return the error.
void register_app_update_commands(CommandTable& t) {
  t.add("app_update_check", CommandKind::Blocking, [](Call& call) -> Reply {
    auto r = app_update_check(call.app());
    if (!r) return reject_text(r.error());
    return std::move(*r);
  });
  t.add("app_update_download", CommandKind::Blocking, [](Call& call) -> Reply {
    auto r = download_pending(call.app());
    if (!r) {
      log_event(LogLevel::Error, "app_update", "app update download: " + r.error());
      return reject_text(r.error());
    }
    // The reply carries no data; the verified bytes wait in the pending entry for the install
    // command.
    return Json(nullptr);
  });
  t.add("app_update_install_restart", CommandKind::Blocking, [](Call& call) -> Reply {
    auto r = install_restart(call.app());
    if (!r) {
      log_event(LogLevel::Error, "app_update", "app update install: " + r.error());
      return reject_text(r.error());
    }
    // The restart ends the process; a program without a shell to restart it
    // (the headless driver) answers once the new tree is in place.
    return Json(nullptr);
  });
}

}  // namespace tovel
