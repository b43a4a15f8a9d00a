#include "discovery.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <thread>

#include "tovel/stores/store_io.h"

namespace tovel {

namespace fs = std::filesystem;

DiscoveryDoc read_discovery_doc(const fs::path& path) {
  DiscoveryDoc doc;
  auto text = read_store_text(path);
  if (!text) return doc;
  auto j = parse_json_strict(*text);
  if (!j || !j->is_object()) return doc;
  if (auto v = j->find("version"); v != j->end() && v->is_number_unsigned()) doc.version = v->get<std::uint64_t>();
  if (auto e = j->find("entries"); e != j->end() && e->is_array()) {
    for (const auto& entry : *e) doc.entries.push_back(entry);
  }
  return doc;
}

std::expected<void, std::string> write_discovery_doc(const fs::path& path, const DiscoveryDoc& doc) {
  Json j = Json::object();
  j["version"] = doc.version;
  j["entries"] = doc.entries;
  auto text = to_pretty(j);
  if (!text) return std::unexpected("encode: " + text.error());
  auto r = write_atomic(path, *text, FileAccess::OwnerOnly);
  if (!r) return std::unexpected("write " + path.string() + ": " + to_text(r.error()));
  return {};
}

fs::path lock_path_for(const fs::path& path) {
  fs::path p = path;
  p.replace_extension("lock");
  return p;
}

std::expected<void, std::string> acquire_file_lock(const fs::path& path) {
  fs::path lock = lock_path_for(path);
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  for (;;) {
    int fd = ::open(lock.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd >= 0) {
      std::string pid = std::to_string(::getpid());
      (void)!::write(fd, pid.data(), pid.size());
      ::close(fd);
      return {};
    }
    if (errno != EEXIST) return std::unexpected("lock " + lock.string() + ": " + std::strerror(errno));
    if (std::chrono::steady_clock::now() >= deadline) return std::unexpected("lock " + lock.string() + ": timed out");
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

void release_file_lock(const fs::path& path) {
  std::error_code ec;
  fs::remove(lock_path_for(path), ec);
}

namespace {
bool process_alive(long pid) { return pid > 0 && (::kill(static_cast<pid_t>(pid), 0) == 0 || errno == EPERM); }
}  // namespace

std::expected<void, std::string> prune_discovery_entries(const fs::path& path, pid_t pid) {
  fs::path folder = path.parent_path();
  std::error_code ec;
  fs::create_directories(folder, ec);
  if (ec) return std::unexpected("create " + folder.string() + ": " + ec.message());
  if (auto l = acquire_file_lock(path); !l) return l;
  DiscoveryDoc doc = read_discovery_doc(path);
  std::vector<Json> kept;
  for (auto& e : doc.entries) {
    long p = e.is_object() && e.contains("pid") && e["pid"].is_number_integer() ? e["pid"].get<long>() : -1;
    if (!process_alive(p) || p == pid) continue;
    kept.push_back(std::move(e));
  }
  doc.entries = std::move(kept);
  doc.version = 1;
  auto w = write_discovery_doc(path, doc);
  release_file_lock(path);
  return w;
}

void forget_own_discovery_entry() { (void)prune_discovery_entries(agent_mcp_discovery_path(), ::getpid()); }

}  // namespace tovel
