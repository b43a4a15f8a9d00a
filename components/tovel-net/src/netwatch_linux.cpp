// Network-change notices on Linux: an rtnetlink socket subscribed to the
// link, address and route groups; one notice per message received.
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <cstring>

#include "tovel/net/tunnel_service.h"

namespace tovel::net {

namespace {

class RtnetlinkSource final : public ChangeSource {
 public:
  // The loop shares the state, not this object, so the descriptor and the notice stay alive until
  // the loop ends, even when the source is gone first.
  RtnetlinkSource(asio::io_context& io, int fd, std::function<void()> notice)
      : state_(std::make_shared<State>(io, fd, std::move(notice))) {
    asio::co_spawn(io, read_loop(state_), asio::detached);
  }
  ~RtnetlinkSource() override {
    auto st = state_;
    // The close is posted to the descriptor's executor rather than done here, beside a read in
    // progress. It cancels that read, the loop returns on the error, and the last reference frees
    // the state.
    asio::post(st->fd.get_executor(), [st] {
      boost::system::error_code ignored;
      st->fd.close(ignored);
    });
  }

 private:
  struct State {
    State(asio::io_context& io, int raw, std::function<void()> n) : fd(io, raw), notice(std::move(n)) {}
    asio::posix::stream_descriptor fd;
    std::function<void()> notice;
  };

  static awaitable<void> read_loop(std::shared_ptr<State> st) {
    std::array<char, 16384> buf;
    for (;;) {
      boost::system::error_code ec;
      std::size_t n = co_await st->fd.async_read_some(asio::buffer(buf), asio::redirect_error(use_awaitable, ec));
      if (ec == asio::error::no_buffer_space) {
        // The kernel dropped messages: at least one change happened.
        st->notice();
        continue;
      }
      if (ec) co_return;
      // One read may bring several messages, and NLMSG_NEXT takes each one's aligned size off
      // `len`: for messages of 32 and 44 bytes it goes from 76 to 44, then to 0, where NLMSG_OK
      // ends the walk.
      int len = static_cast<int>(n);
      for (auto* h = reinterpret_cast<nlmsghdr*>(buf.data()); NLMSG_OK(h, static_cast<unsigned>(len));
           h = NLMSG_NEXT(h, len)) {
        // Control messages report no change.
        if (h->nlmsg_type == NLMSG_DONE || h->nlmsg_type == NLMSG_ERROR || h->nlmsg_type == NLMSG_NOOP) continue;
        st->notice();
      }
    }
  }

  std::shared_ptr<State> state_;
};

}  // namespace

std::expected<std::unique_ptr<ChangeSource>, std::string> open_rtnetlink_source(asio::io_context& io,
                                                                                std::function<void()> notice) {
  int fd = ::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC | SOCK_NONBLOCK, NETLINK_ROUTE);
  if (fd < 0) return std::unexpected(std::string(std::strerror(errno)));
  sockaddr_nl addr{};
  addr.nl_family = AF_NETLINK;
  addr.nl_groups = RTMGRP_LINK | RTMGRP_IPV4_IFADDR | RTMGRP_IPV6_IFADDR | RTMGRP_IPV4_ROUTE | RTMGRP_IPV6_ROUTE;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    // The text is taken before the close, which may overwrite errno.
    std::string e = std::strerror(errno);
    ::close(fd);
    return std::unexpected(e);
  }
  // From here the descriptor belongs to the source's state, which closes it.
  return std::unique_ptr<ChangeSource>(new RtnetlinkSource(io, fd, std::move(notice)));
}

}  // namespace tovel::net
