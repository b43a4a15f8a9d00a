#pragma once
// The one multi-threaded asynchronous runtime (async commands, timers,
// servers) and its pool for blocking work (child processes, blocking HTTP,
// archives, the key store, plug-in calls).
#include <functional>
#include <memory>
#include <thread>
#include <vector>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include "blocking_pool.h"

namespace tovel {

class Runtime {
 public:
  Runtime(unsigned async_threads = 0, unsigned blocking_threads = 0);
  ~Runtime();
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  boost::asio::io_context& io() { return io_; }
  // A task on the asynchronous runtime: must not block for long.
  void spawn(std::function<void()> task);
  // Work that blocks.
  void spawn_blocking(std::function<void()> task);
  void stop();

 private:
  boost::asio::io_context io_;
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> guard_;
  std::vector<std::thread> threads_;
  BlockingPool blocking_;
  bool stopped_ = false;
};

}  // namespace tovel
