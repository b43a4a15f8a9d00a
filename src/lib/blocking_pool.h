#pragma once
// The pool that runs blocking work: plug-in calls, child processes, blocking
// HTTP, archives, the key store.
//
// A command's round trip is mostly thread hand-offs, and waking a parked
// thread costs a system call on each side and a trip through the scheduler.
// So a worker that has just finished a job stays awake for a short while
// (one worker at a time), taking the next job without being woken; after
// that it parks until work arrives. An idle program has no spinning thread.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace tovel {

class BlockingPool {
 public:
  // `threads` workers with stacks of `stack_bytes` each.
  BlockingPool(unsigned threads, std::size_t stack_bytes,
               std::chrono::microseconds stay_awake = std::chrono::microseconds(200));
  ~BlockingPool();
  BlockingPool(const BlockingPool&) = delete;
  BlockingPool& operator=(const BlockingPool&) = delete;

  void post(std::function<void()> job);
  // Runs no further queued job, waits for the running ones and ends the
  // workers. Idempotent.
  void stop();

 private:
  void work();
  bool take(std::function<void()>& job);

  const std::chrono::microseconds stay_awake_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> jobs_;
  std::atomic<std::size_t> queued_{0};  // jobs_.size(), readable without the lock
  std::atomic<bool> spinning_{false};   // one worker is awake looking for work
  unsigned parked_ = 0;                 // workers waiting on cv_ (under mu_)
  bool stopping_ = false;
  std::vector<pthread_t> threads_;
};

}  // namespace tovel
