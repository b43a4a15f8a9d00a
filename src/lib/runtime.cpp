/*
 * Runs tasks on two sets of threads: one set drives a shared io_context, the other is a pool for
 * work that blocks, so slow calls do not hold up asynchronous ones. The work guard keeps idle io
 * threads from leaving run() until stop() is called.
 */
#include "runtime.h"

#include <pthread.h>

#include <algorithm>

#include <boost/asio/post.hpp>

#include "tovel/core/log.h"

namespace tovel {

namespace {
// Zero means choose by hardware, with a floor because hardware_concurrency may return 0. With 4
// hardware threads the async side gets max(2, 4) = 4 and the blocking side max(8, 4) * 2 = 16; the
// doubling also applies to an explicit blocking count.
unsigned default_threads(unsigned n, unsigned floor) {
  if (n != 0) return n;
  return std::max(floor, std::thread::hardware_concurrency());
}

// A task's exception must not take the whole process down.
void run_guarded(const std::function<void()>& task) {
  try {
    task();
  } catch (const std::exception& e) {
    log_error("host", "task failed", {{"error", std::string(e.what())}});
  } catch (...) {
    log_error("host", "task failed with an unknown exception");
  }
}
}  // namespace

Runtime::Runtime(unsigned async_threads, unsigned blocking_threads)
    : guard_(boost::asio::make_work_guard(io_)), blocking_(default_threads(blocking_threads, 8) * 2, std::size_t{8} << 20) {
  unsigned n = default_threads(async_threads, 2);
  threads_.reserve(n);
  for (unsigned i = 0; i < n; ++i) {
    threads_.emplace_back([this] {
      pthread_setname_np(pthread_self(), "tovel-rt");
      // Handlers posted straight to io() bypass run_guarded, so their exceptions come out of
      // run(). The context is not stopped by that, and the loop enters it again.
      for (;;) {
        try {
          io_.run();
          return;
        } catch (const std::exception& e) {
          log_error("host", "runtime task failed", {{"error", std::string(e.what())}});
        }
      }
    });
  }
}

Runtime::~Runtime() { stop(); }

void Runtime::spawn(std::function<void()> task) {
  boost::asio::post(io_, [t = std::move(task)] { run_guarded(t); });
}

void Runtime::spawn_blocking(std::function<void()> task) {
  blocking_.post([t = std::move(task)] { run_guarded(t); });
}

void Runtime::stop() {
  if (stopped_) return;
  stopped_ = true;
  guard_.reset();
  // Handlers still queued are not run. Do not call this from a runtime thread, which would then
  // try to join itself.
  io_.stop();
  for (auto& t : threads_) {
    if (t.joinable()) t.join();
  }
  blocking_.stop();
}

}  // namespace tovel
