#pragma once
// Boost.Asio with C++20 coroutines, as the studio network uses it. Asio 1.74's
// awaitable header needs <utility> first.
#include <utility>

#include <boost/asio.hpp>

namespace tovel::net {
namespace asio = boost::asio;
using tcp = asio::ip::tcp;
template <class T>
using awaitable = asio::awaitable<T>;
using asio::use_awaitable;
}  // namespace tovel::net
