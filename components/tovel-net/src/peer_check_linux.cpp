// The peer check on Linux: the client's socket is found by its two addresses
// (sock_diag, else /proc/net/tcp{,6}), and then looked for by its inode only
// among the processes the check can allow: this one (its own descriptors)
// and, when WebKit's folder is known, its children and grandchildren. Only a
// refused client is looked for among all of /proc/*/fd, to name it.
#include <dirent.h>
#include <sys/stat.h>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <mutex>
#include <sstream>
#include <vector>

#include "tovel/core/unique_fd.h"
#include "tovel/net/gateway.h"

namespace tovel::net {

namespace {

asio::ip::address_v6 as_v6(const asio::ip::address& a) {
  if (a.is_v6()) return a.to_v6();
  return asio::ip::make_address_v6(asio::ip::v4_mapped, a.to_v4());
}

// The kernel prints each 32-bit word of an address in host order as hex.
std::string hex_v4(const asio::ip::address_v4& a, std::uint16_t port) {
  auto b = a.to_bytes();
  char buf[32];
  std::snprintf(buf, sizeof buf, "%02X%02X%02X%02X:%04X", b[3], b[2], b[1], b[0], port);
  return buf;
}

std::string hex_v6(const asio::ip::address_v6& a, std::uint16_t port) {
  auto b = a.to_bytes();
  std::string out;
  char buf[16];
  for (int w = 0; w < 4; ++w) {
    std::snprintf(buf, sizeof buf, "%02X%02X%02X%02X", b[w * 4 + 3], b[w * 4 + 2], b[w * 4 + 1], b[w * 4]);
    out += buf;
  }
  std::snprintf(buf, sizeof buf, ":%04X", port);
  return out + buf;
}


// The inode of the socket whose own address is `client` and whose remote is
// `server`, from one /proc/net table; 0 when not found.
unsigned long find_inode(const char* table, const std::string& client, const std::string& server) {
  std::ifstream in(table);
  std::string line;
  std::getline(in, line);  // header
  while (std::getline(in, line)) {
    std::istringstream ss(line);
    std::string sl, local, remote, st, queues, timer, retr, uid, timeout;
    unsigned long inode = 0;
    ss >> sl >> local >> remote >> st >> queues >> timer >> retr >> uid >> timeout >> inode;
    if (ss && local == client && remote == server) return inode;
  }
  return 0;
}

// The kernel's own lookup of one TCP socket by its addresses; 0 when the
// socket diagnostics are not available or know no such socket.
// Each thread keeps its netlink socket for the lookups: they are one
// request and one answer at a time, told apart by their sequence numbers.
struct DiagSocket {
  UniqueFd fd;
  std::uint32_t seq = 0;
};

unsigned long diag_inode(const tcp::endpoint& client, const tcp::endpoint& server) {
  thread_local DiagSocket diag;
  if (!diag.fd.valid()) diag.fd.reset(::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG));
  if (!diag.fd.valid()) return 0;
  const int fd = diag.fd.get();
  struct {
    nlmsghdr nlh;
    inet_diag_req_v2 req;
  } m{};
  m.nlh.nlmsg_len = sizeof m;
  m.nlh.nlmsg_type = SOCK_DIAG_BY_FAMILY;
  m.nlh.nlmsg_flags = NLM_F_REQUEST;
  m.nlh.nlmsg_seq = ++diag.seq;
  m.req.sdiag_protocol = IPPROTO_TCP;
  m.req.idiag_states = ~0u;
  m.req.id.idiag_sport = htons(client.port());
  m.req.id.idiag_dport = htons(server.port());
  m.req.id.idiag_cookie[0] = INET_DIAG_NOCOOKIE;
  m.req.id.idiag_cookie[1] = INET_DIAG_NOCOOKIE;
  if (client.address().is_v4() && server.address().is_v4()) {
    m.req.sdiag_family = AF_INET;
    auto c = client.address().to_v4().to_bytes();
    auto s = server.address().to_v4().to_bytes();
    std::memcpy(&m.req.id.idiag_src[0], c.data(), 4);
    std::memcpy(&m.req.id.idiag_dst[0], s.data(), 4);
  } else {
    m.req.sdiag_family = AF_INET6;
    auto c = as_v6(client.address()).to_bytes();
    auto s = as_v6(server.address()).to_bytes();
    std::memcpy(m.req.id.idiag_src, c.data(), 16);
    std::memcpy(m.req.id.idiag_dst, s.data(), 16);
  }
  unsigned long inode = 0;
  alignas(nlmsghdr) char buf[8192];
  if (::send(fd, &m, sizeof m, 0) != static_cast<ssize_t>(sizeof m)) {
    diag.fd.reset();
    return 0;
  }
  ssize_t n = ::recv(fd, buf, sizeof buf, 0);
  auto* h = reinterpret_cast<nlmsghdr*>(buf);
  if (n < static_cast<ssize_t>(sizeof(nlmsghdr)) || h->nlmsg_seq != m.nlh.nlmsg_seq) {
    // An answer missed or out of step: the next lookup starts on a fresh socket.
    diag.fd.reset();
    return 0;
  }
  if (n >= static_cast<ssize_t>(NLMSG_LENGTH(sizeof(inet_diag_msg))) && h->nlmsg_type == SOCK_DIAG_BY_FAMILY) {
    inode = reinterpret_cast<inet_diag_msg*>(NLMSG_DATA(h))->idiag_inode;
  }
  return inode;
}

bool dir_holds_socket(const std::string& fd_dir, const std::string& wanted) {
  DIR* d = ::opendir(fd_dir.c_str());
  if (d == nullptr) return false;
  bool found = false;
  char target[128];
  while (dirent* e = ::readdir(d)) {
    if (e->d_name[0] == '.') continue;
    std::string link = fd_dir + "/" + e->d_name;
    ssize_t n = ::readlink(link.c_str(), target, sizeof target - 1);
    if (n <= 0) continue;
    if (std::string_view(target, static_cast<std::size_t>(n)) == wanted) {
      found = true;
      break;
    }
  }
  ::closedir(d);
  return found;
}

std::string socket_link(unsigned long inode) { return "socket:[" + std::to_string(inode) + "]"; }

bool numeric_name(const char* name, unsigned long& value) {
  char* end = nullptr;
  value = std::strtoul(name, &end, 10);
  return end != name && *end == '\0';
}

// The size of this process's descriptor table: every open descriptor is
// below it.
int descriptor_table_size() {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.starts_with("FDSize:")) return std::atoi(line.c_str() + 7);
  }
  return 0;
}

bool descriptor_is_socket(int fd, unsigned long inode) {
  struct stat st {};
  return ::fstat(fd, &st) == 0 && S_ISSOCK(st.st_mode) && st.st_ino == inode;
}

// Whether this process holds the socket. Its own descriptors are asked
// directly (listing /proc/self/fd would cost a path lookup per descriptor).
// The table's size is read once: it only grows, so a descriptor past the
// size known is looked for only after a miss.
bool self_holds_socket(unsigned long inode) {
  static std::atomic<int> known_size{0};
  int size = known_size.load(std::memory_order_relaxed);
  if (size == 0) {
    size = descriptor_table_size();
    known_size.store(size, std::memory_order_relaxed);
  }
  for (int fd = 0; fd < size; ++fd) {
    if (descriptor_is_socket(fd, inode)) return true;
  }
  const int now = descriptor_table_size();
  if (now <= size) return false;
  known_size.store(now, std::memory_order_relaxed);
  for (int fd = size; fd < now; ++fd) {
    if (descriptor_is_socket(fd, inode)) return true;
  }
  return false;
}

bool process_holds_socket(pid_t pid, unsigned long inode) {
  return dir_holds_socket("/proc/" + std::to_string(pid) + "/fd", socket_link(inode));
}

pid_t parent_of(pid_t pid);

// The children of a process, from each of its threads' list; where the
// kernel keeps no such lists, from every process's parent.
std::vector<pid_t> children_of(pid_t pid) {
  std::vector<pid_t> out;
  const std::string tasks = "/proc/" + std::to_string(pid) + "/task";
  DIR* d = ::opendir(tasks.c_str());
  if (d == nullptr) return out;
  bool listed = false;
  while (dirent* e = ::readdir(d)) {
    unsigned long tid = 0;
    if (!numeric_name(e->d_name, tid)) continue;
    std::ifstream in(tasks + "/" + e->d_name + "/children");
    if (!in) continue;
    listed = true;
    for (pid_t c = 0; in >> c;) out.push_back(c);
  }
  ::closedir(d);
  if (listed) return out;
  DIR* all = ::opendir("/proc");
  if (all == nullptr) return out;
  while (dirent* e = ::readdir(all)) {
    unsigned long p = 0;
    if (numeric_name(e->d_name, p) && parent_of(static_cast<pid_t>(p)) == pid) out.push_back(static_cast<pid_t>(p));
  }
  ::closedir(all);
  return out;
}

// The process holding the socket anywhere but in this one; 0 when none is found.
std::uint32_t other_owner_of(unsigned long inode) {
  const std::string wanted = socket_link(inode);
  const unsigned long self = static_cast<unsigned long>(::getpid());
  DIR* d = ::opendir("/proc");
  if (d == nullptr) return 0;
  std::uint32_t pid = 0;
  while (dirent* e = ::readdir(d)) {
    unsigned long v = 0;
    if (!numeric_name(e->d_name, v) || v == self) continue;
    if (dir_holds_socket(std::string("/proc/") + e->d_name + "/fd", wanted)) {
      pid = static_cast<std::uint32_t>(v);
      break;
    }
  }
  ::closedir(d);
  return pid;
}

pid_t parent_of(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // "pid (comm) state ppid ...": comm may hold spaces and parentheses.
  auto close = text.rfind(')');
  if (close == std::string::npos) return 0;
  std::istringstream ss(text.substr(close + 1));
  std::string state;
  pid_t ppid = 0;
  ss >> state >> ppid;
  return ppid;
}

std::string exe_of(pid_t pid) {
  char buf[4096];
  std::string link = "/proc/" + std::to_string(pid) + "/exe";
  ssize_t n = ::readlink(link.c_str(), buf, sizeof buf - 1);
  if (n <= 0) return {};
  return std::string(buf, static_cast<std::size_t>(n));
}

class OwnProcessPeerCheck final : public PeerCheck {
 public:
  explicit OwnProcessPeerCheck(std::string webkit_dir) : webkit_dir_(std::move(webkit_dir)) {
    while (!webkit_dir_.empty() && webkit_dir_.back() == '/') webkit_dir_.pop_back();
  }

  PeerVerdict check(const tcp::endpoint& local, const tcp::endpoint& peer) override {
    unsigned long inode = diag_inode(peer, local);
    if (inode == 0 && peer.address().is_v4() && local.address().is_v4()) {
      inode = find_inode("/proc/net/tcp", hex_v4(peer.address().to_v4(), peer.port()),
                         hex_v4(local.address().to_v4(), local.port()));
    }
    if (inode == 0) {
      inode = find_inode("/proc/net/tcp6", hex_v6(as_v6(peer.address()), peer.port()),
                         hex_v6(as_v6(local.address()), local.port()));
    }
    if (inode == 0) return {false, 0};
    const pid_t self = ::getpid();
    // Clients come in runs from one side (the webview's page loads, the
    // application's own requests): the side that held the last allowed
    // client is asked first, the recent helpers before any walk.
    const bool helper_first = last_was_helper_.load(std::memory_order_relaxed);
    if (helper_first) {
      if (auto pid = recent_helper_holding(inode, self)) return {true, static_cast<std::uint32_t>(pid)};
    }
    if (self_holds_socket(inode)) {
      last_was_helper_.store(false, std::memory_order_relaxed);
      return {true, static_cast<std::uint32_t>(self)};
    }
    if (!webkit_dir_.empty()) {
      if (!helper_first) {
        if (auto pid = recent_helper_holding(inode, self)) return allowed_helper(pid);
      }
      for (pid_t child : children_of(self)) {
        if (is_webkit_helper(child) && process_holds_socket(child, inode)) return allowed_helper(child);
        for (pid_t grandchild : children_of(child)) {
          if (is_webkit_helper(grandchild) && process_holds_socket(grandchild, inode)) {
            return allowed_helper(grandchild);
          }
        }
      }
    }
    return {false, other_owner_of(inode)};
  }

 private:
  // WebKit's helpers by their executable; the caller only asks about our
  // children and grandchildren (WebKit may start them through its sandbox
  // launcher). A program we launched is not one of them.
  bool is_webkit_helper(pid_t pid) const {
    std::string exe = exe_of(pid);
    const std::string prefix = webkit_dir_ + "/WebKit";
    if (!exe.starts_with(prefix) || exe.find('/', prefix.size()) != std::string::npos) return false;
    return !exe.ends_with(" (deleted)");
  }

  // A child or a grandchild of `self`.
  static bool is_descendant(pid_t pid, pid_t self) {
    const pid_t parent = parent_of(pid);
    return parent == self || (parent > 1 && parent_of(parent) == self);
  }

  // A helper allowed before that holds the socket, each still one of ours
  // by its parent and its executable; 0 when none does.
  pid_t recent_helper_holding(unsigned long inode, pid_t self) {
    if (webkit_dir_.empty()) return 0;
    std::vector<pid_t> recent;
    {
      std::lock_guard lock(mu_);
      recent = recent_;
    }
    for (pid_t pid : recent) {
      if (is_webkit_helper(pid) && is_descendant(pid, self) && process_holds_socket(pid, inode)) return pid;
    }
    return 0;
  }

  PeerVerdict allowed_helper(pid_t pid) {
    last_was_helper_.store(true, std::memory_order_relaxed);
    std::lock_guard lock(mu_);
    std::erase(recent_, pid);
    recent_.insert(recent_.begin(), pid);
    if (recent_.size() > kRecentHelpers) recent_.pop_back();
    return {true, static_cast<std::uint32_t>(pid)};
  }

  static constexpr std::size_t kRecentHelpers = 8;
  std::string webkit_dir_;
  std::mutex mu_;
  std::vector<pid_t> recent_;  // most recently allowed first
  std::atomic<bool> last_was_helper_{false};
};

}  // namespace

std::shared_ptr<PeerCheck> make_own_process_peer_check(std::string webkit_exec_dir) {
  return std::make_shared<OwnProcessPeerCheck>(std::move(webkit_exec_dir));
}

}  // namespace tovel::net
