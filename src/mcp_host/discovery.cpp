/*
 * Keeps the JSON file in which running instances announce their port, token and user to agents.
 * Publishing, withdrawing and pruning all go through update_discovery_doc, which locks, reads,
 * applies a change, writes and unlocks, so concurrent instances do not overwrite each other's
 * entries. Each such change also drops entries whose process no longer answers, so leftovers of
 * crashed instances disappear at the next update. Reading takes no lock and relies on the atomic
 * write to see a whole document. Mutual exclusion rests on the existence of the lock file, so it
 * binds only processes that follow the same protocol.
 */
#include "discovery.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <functional>
#include <thread>

#include "tovel/stores/record_reader.h"
#include "tovel/stores/store_io.h"

namespace tovel {

namespace fs = std::filesystem;

namespace {

// 50 pauses of 100 ms make a wait of about 5 s, shorter than the 10 s staleness age. A waiter
// meeting a lock 6 s old breaks it after about 4 s; one meeting a lock 2 s old times out first.
constexpr int kLockAttempts = 50;
constexpr auto kLockPause = std::chrono::milliseconds(100);
constexpr std::int64_t kStaleLockNs = 10'000'000'000;

std::expected<std::uint16_t, std::string> read_u16(const Json& v) {
  auto n = read_u64(v);
  if (!n) return std::unexpected(n.error());
  // 65535 is accepted and 65536 is an error, so the cast below cannot truncate.
  if (*n > 0xFFFF) return std::unexpected(invalid_type(v, "u16"));
  return static_cast<std::uint16_t>(*n);
}

template <class T>
std::expected<T, std::string> required(const RecordReader& r, std::string_view key,
                                       std::expected<T, std::string> (*read)(const Json&)) {
  const Json* v = r.find(key);
  // Only a missing key is handled here. A null value goes to the reader like any other value.
  if (v == nullptr) return std::unexpected(missing_field(key));
  return in_field(key, read(*v));
}

// Missing and null both count as absent.
template <class T>
std::expected<std::optional<T>, std::string> optional_member(const RecordReader& r, std::string_view key,
                                                             std::expected<T, std::string> (*read)(const Json&)) {
  const Json* v = r.find(key);
  if (v == nullptr || v->is_null()) return std::optional<T>{};
  auto x = in_field(key, read(*v));
  if (!x) return std::unexpected(x.error());
  return std::optional<T>(std::move(*x));
}

std::expected<DiscoveryUser, std::string> user_from_json(const Json& v) {
  TOVEL_TRY(r, RecordReader::open(v, "DiscoveryUser"));
  DiscoveryUser u;
  TOVEL_TRY(username, r.req_string("username"));
  TOVEL_TRY(display, r.req_string("displayName"));
  TOVEL_TRY(email, r.opt_string("email"));
  u.username = std::move(username);
  u.displayName = std::move(display);
  u.email = std::move(email);
  return u;
}

std::expected<DiscoveryEntry, std::string> entry_from_json(const Json& v) {
  TOVEL_TRY(r, RecordReader::open(v, "DiscoveryEntry"));
  DiscoveryEntry e;
  TOVEL_TRY(pid, required<std::uint32_t>(r, "pid", &read_u32));
  TOVEL_TRY(build, r.req_string("buildType"));
  TOVEL_TRY(version, r.req_string("appVersion"));
  TOVEL_TRY(port, required<std::uint16_t>(r, "port", &read_u16));
  TOVEL_TRY(token, r.req_string("token"));
  // to_json writes null when nobody is logged in, which optional_member reads back as no user.
  TOVEL_TRY(user, optional_member<DiscoveryUser>(r, "loggedInUser", &user_from_json));
  TOVEL_TRY(server, r.req_string("serverUrl"));
  TOVEL_TRY(session, r.opt_string("session"));
  TOVEL_TRY(cloud, r.opt_string("cloudUrl"));
  TOVEL_TRY(engine, r.req_string("engineApi"));
  TOVEL_TRY(started, r.req_u64("startedAt"));
  e.pid = pid;
  e.buildType = std::move(build);
  e.appVersion = std::move(version);
  e.port = port;
  e.token = std::move(token);
  e.loggedInUser = std::move(user);
  e.serverUrl = std::move(server);
  e.session = std::move(session);
  e.cloudUrl = std::move(cloud);
  e.engineApi = std::move(engine);
  e.startedAt = started;
  return e;
}

// One locked read-modify-write of the file: the parent folder is created,
// the lock taken, `change` applied to what is stored, the result written
// with version 1 and the lock released (also after a failed write).
std::expected<void, std::string> update_discovery_doc(const fs::path& path,
                                                      const std::function<void(DiscoveryDoc&)>& change) {
  fs::path folder = path.parent_path();
  // A bare file name has an empty parent, and there is no folder to create.
  if (!folder.empty()) {
    std::error_code ec;
    fs::create_directories(folder, ec);
    if (ec) return std::unexpected("create " + folder.string() + ": " + os_error_text(ec));
  }
  auto lock = acquire_file_lock(path);
  if (!lock) return std::unexpected(lock.error());
  // The read has to happen under the lock: an entry another instance adds between an earlier read
  // and this write would be lost. An invalid file reads as empty, so this update replaces it.
  DiscoveryDoc doc = read_discovery_doc(path);
  change(doc);
  // A missing or invalid file reads as version 0, so the version is set on each write.
  doc.version = 1;
  auto written = write_discovery_doc(path, doc);
  // There must be no return between taking the lock and this call. FileLock does not unlink on
  // destruction, and a lock left behind blocks other writers until it is stale.
  release_file_lock(std::move(*lock));
  return written;
}

// A pid reused by another process of the same user still counts as alive, so such an entry stays.
void drop_gone(DiscoveryDoc& doc) {
  std::erase_if(doc.entries, [](const DiscoveryEntry& e) { return !discovery_process_alive(e.pid); });
}

}  // namespace

// The three optional strings are left out when unset, whereas loggedInUser is always written. The
// token is stored in plain form, which is why write_discovery_doc asks for owner-only access.
Json to_json(const DiscoveryEntry& e) {
  Json j = Json::object();
  j["pid"] = e.pid;
  j["buildType"] = e.buildType;
  j["appVersion"] = e.appVersion;
  j["port"] = e.port;
  j["token"] = e.token;
  if (e.loggedInUser) {
    Json u = Json::object();
    u["username"] = e.loggedInUser->username;
    u["displayName"] = e.loggedInUser->displayName;
    if (e.loggedInUser->email) u["email"] = *e.loggedInUser->email;
    j["loggedInUser"] = std::move(u);
  } else {
    j["loggedInUser"] = nullptr;
  }
  j["serverUrl"] = e.serverUrl;
  if (e.session) j["session"] = *e.session;
  if (e.cloudUrl) j["cloudUrl"] = *e.cloudUrl;
  j["engineApi"] = e.engineApi;
  j["startedAt"] = e.startedAt;
  return j;
}

Json to_json(const DiscoveryDoc& d) {
  Json j = Json::object();
  j["version"] = d.version;
  Json entries = Json::array();
  for (const auto& e : d.entries) entries.push_back(to_json(e));
  j["entries"] = std::move(entries);
  return j;
}

// One malformed entry fails the whole document, and read_discovery_doc then reports no entries at
// all.
std::expected<DiscoveryDoc, std::string> discovery_doc_from_json(const Json& v) {
  TOVEL_TRY(r, RecordReader::open(v, "DiscoveryDoc"));
  DiscoveryDoc doc;
  TOVEL_TRY(version, required<std::uint32_t>(r, "version", &read_u32));
  doc.version = version;
  const Json* entries = r.find("entries");
  if (entries == nullptr) return std::unexpected(missing_field("entries"));
  if (!entries->is_array()) return std::unexpected(field_label("entries") + invalid_type(*entries, "a sequence"));
  for (const auto& e : *entries) {
    TOVEL_TRY(entry, entry_from_json(e));
    doc.entries.push_back(std::move(entry));
  }
  return doc;
}

DiscoveryDoc read_discovery_doc(const fs::path& path) {
  std::error_code ec;
  // Filters out folders and also FIFOs, on which fopen would block until a writer appeared.
  if (!fs::is_regular_file(path, ec)) return {};
  std::FILE* f = std::fopen(path.c_str(), "rb");
  if (f == nullptr) return {};
  std::string text;
  char buf[8192];
  std::size_t n = 0;
  while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) text.append(buf, n);
  // fread returns 0 both at the end and on an error. The check tells them apart, so a partly read
  // file is not parsed, and it must precede fclose.
  bool failed = std::ferror(f) != 0;
  std::fclose(f);
  if (failed) return {};
  auto j = parse_json_strict(text);
  if (!j) return {};
  auto doc = discovery_doc_from_json(*j);
  return doc ? std::move(*doc) : DiscoveryDoc{};
}

std::expected<void, std::string> write_discovery_doc(const fs::path& path, const DiscoveryDoc& doc) {
  auto text = to_pretty(to_json(doc));
  if (!text) return std::unexpected("encode: " + text.error());
  auto r = write_atomic(path, *text, FileAccess::OwnerOnly);
  // The temporary file has the owner's bits before its first byte, and the
  // rename carries them over.
  if (!r) return std::unexpected("write " + path.string() + ": " + to_text(r.error()));
  return {};
}

fs::path lock_path_for(const fs::path& path) {
  fs::path p = path;
  // "agent-mcp-discovery.json" becomes "agent-mcp-discovery.lock". Two files differing only in
  // their extension would share one lock.
  p.replace_extension("lock");
  return p;
}

std::expected<FileLock, std::string> acquire_file_lock(const fs::path& path) {
  fs::path lock = lock_path_for(path);
  for (int attempt = 0; attempt < kLockAttempts; ++attempt) {
    // O_CREAT with O_EXCL makes the test and the creation one atomic step, so of several processes
    // trying at once exactly one gets the descriptor.
    int fd = ::open(lock.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (fd >= 0) {
      // The pid is informational: a failed write is ignored, and staleness is judged by the file's
      // age instead.
      std::string pid = std::to_string(::getpid());
      (void)!::write(fd, pid.data(), pid.size());
      ::close(fd);
      return FileLock(lock);
    }
    // Waiting helps only while someone else holds the lock. Errors such as a missing folder or
    // denied access are returned at once.
    if (errno != EEXIST) {
      return std::unexpected("lock " + lock.string() + ": " +
                             os_error_text(std::error_code(errno, std::system_category())));
    }
    struct stat st{};
    // stat fails if the holder released the lock in the meantime; the loop then pauses and tries
    // again.
    if (::stat(lock.c_str(), &st) == 0) {
      timespec now{};
      ::clock_gettime(CLOCK_REALTIME, &now);
      // The nanosecond part may be negative and corrects the whole seconds: from 9.9 s to 20.1 s
      // is 11 s minus 0.8 s, so 10.2 s and stale. A modification time in the future gives a
      // negative age and is not stale.
      std::int64_t age = (static_cast<std::int64_t>(now.tv_sec) - st.st_mtim.tv_sec) * 1'000'000'000 +
                         (now.tv_nsec - st.st_mtim.tv_nsec);
      if (age > kStaleLockNs) {
        // Left by a writer that died while holding it.
        (void)::unlink(lock.c_str());
        // Retries without a pause, though it still uses up one attempt.
        continue;
      }
    }
    std::this_thread::sleep_for(kLockPause);
  }
  return std::unexpected("lock " + lock.string() + ": timed out");
}

void release_file_lock(FileLock lock) { (void)::unlink(lock.path().c_str()); }

bool discovery_process_alive(std::uint32_t pid) {
  // As a pid_t, 0 would address the caller's own process group and larger values would turn
  // negative, meaning a group or every process. Such an entry would then look alive.
  if (pid == 0 || pid > 0x7FFFFFFF) return false;
  return ::kill(static_cast<pid_t>(pid), 0) == 0;
}

std::expected<void, std::string> publish_discovery_entry(const fs::path& path, DiscoveryEntry entry) {
  const auto self = static_cast<std::uint32_t>(::getpid());
  return update_discovery_doc(path, [&](DiscoveryDoc& doc) {
    drop_gone(doc);
    // Removing this process's earlier entries first leaves one entry per publishing pid, and
    // appending keeps the oldest publication in front.
    std::erase_if(doc.entries, [self](const DiscoveryEntry& e) { return e.pid == self; });
    doc.entries.push_back(std::move(entry));
  });
}

void discovery_withdraw(const fs::path& path, std::uint16_t port) {
  const auto self = static_cast<std::uint32_t>(::getpid());
  (void)update_discovery_doc(path, [&](DiscoveryDoc& doc) {
    drop_gone(doc);
    // Matching the port as well protects a newer publication: if this process has since published
    // port 5001, a late withdrawal of 5000 leaves that entry in place.
    std::erase_if(doc.entries, [&](const DiscoveryEntry& e) { return e.pid == self && e.port == port; });
  });
}

// Unlike discovery_withdraw this ignores the port and reports failure, which the wipe records. The
// file is written back even when no entries remain; deleting it is left to the caller.
std::expected<void, std::string> prune_discovery_entries(const fs::path& path, pid_t pid) {
  return update_discovery_doc(path, [pid](DiscoveryDoc& doc) {
    drop_gone(doc);
    std::erase_if(doc.entries, [pid](const DiscoveryEntry& e) { return e.pid == static_cast<std::uint32_t>(pid); });
  });
}

void forget_own_discovery_entry() { (void)prune_discovery_entries(agent_mcp_discovery_path(), ::getpid()); }

}  // namespace tovel
