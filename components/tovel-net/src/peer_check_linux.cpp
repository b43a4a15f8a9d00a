// The peer check on Linux: the client's socket is found by its two addresses
// (sock_diag, else /proc/net/tcp{,6}), its owner by the socket's inode among
// /proc/*/fd.
#include <dirent.h>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>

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
unsigned long diag_inode(const tcp::endpoint& client, const tcp::endpoint& server) {
  int fd = ::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG);
  if (fd < 0) return 0;
  struct {
    nlmsghdr nlh;
    inet_diag_req_v2 req;
  } m{};
  m.nlh.nlmsg_len = sizeof m;
  m.nlh.nlmsg_type = SOCK_DIAG_BY_FAMILY;
  m.nlh.nlmsg_flags = NLM_F_REQUEST;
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
  if (::send(fd, &m, sizeof m, 0) == static_cast<ssize_t>(sizeof m)) {
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    auto* h = reinterpret_cast<nlmsghdr*>(buf);
    if (n >= static_cast<ssize_t>(NLMSG_LENGTH(sizeof(inet_diag_msg))) && h->nlmsg_type == SOCK_DIAG_BY_FAMILY) {
      inode = reinterpret_cast<inet_diag_msg*>(NLMSG_DATA(h))->idiag_inode;
    }
  }
  ::close(fd);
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

std::uint32_t owner_of(unsigned long inode) {
  const std::string wanted = "socket:[" + std::to_string(inode) + "]";
  if (dir_holds_socket("/proc/self/fd", wanted)) return static_cast<std::uint32_t>(::getpid());
  DIR* d = ::opendir("/proc");
  if (d == nullptr) return 0;
  std::uint32_t pid = 0;
  while (dirent* e = ::readdir(d)) {
    char* end = nullptr;
    unsigned long v = std::strtoul(e->d_name, &end, 10);
    if (end == e->d_name || *end != '\0') continue;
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
    std::uint32_t pid = owner_of(inode);
    if (pid == 0) return {false, 0};
    const pid_t self = ::getpid();
    if (static_cast<pid_t>(pid) == self) return {true, pid};
    if (is_own_webkit_process(static_cast<pid_t>(pid), self)) return {true, pid};
    return {false, pid};
  }

 private:
  // WebKit's helpers by their executable, started by us (directly, or
  // through its sandbox launcher); a program we launched is not one of them.
  bool is_own_webkit_process(pid_t pid, pid_t self) const {
    if (webkit_dir_.empty()) return false;
    std::string exe = exe_of(pid);
    const std::string prefix = webkit_dir_ + "/WebKit";
    if (!exe.starts_with(prefix) || exe.find('/', prefix.size()) != std::string::npos) return false;
    if (exe.ends_with(" (deleted)")) return false;
    pid_t p = parent_of(pid);
    if (p == self) return true;
    return p > 1 && parent_of(p) == self;
  }

  std::string webkit_dir_;
};

}  // namespace

std::shared_ptr<PeerCheck> make_own_process_peer_check(std::string webkit_exec_dir) {
  return std::make_shared<OwnProcessPeerCheck>(std::move(webkit_exec_dir));
}

}  // namespace tovel::net
