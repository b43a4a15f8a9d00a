/*
 * Runs posted jobs on a fixed set of threads, taking them in the order they were queued. post adds
 * a job under the lock and signals only when a parked worker is needed; work takes jobs under the
 * same lock and runs them without it. Between jobs one worker may poll the queued count before it
 * goes back to the lock. stop drops the waiting jobs and joins the threads.
 */
#include "blocking_pool.h"

#include <pthread.h>

#include <cstdio>
#include <cstdlib>

namespace tovel {

namespace {

void relax() {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_ia32_pause();
#else
  std::this_thread::yield();
#endif
}

}  // namespace

BlockingPool::BlockingPool(unsigned threads, std::size_t stack_bytes, std::chrono::microseconds stay_awake)
    : stay_awake_(stay_awake) {
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setstacksize(&attr, stack_bytes);
  for (unsigned i = 0; i < threads; ++i) {
    pthread_t t;
    int rc = pthread_create(
        &t, &attr,
        [](void* self) -> void* {
          pthread_setname_np(pthread_self(), "tovel-blocking");
          static_cast<BlockingPool*>(self)->work();
          return nullptr;
        },
        this);
    if (rc != 0) {
      // Without its workers nothing blocking could ever run.
      std::fprintf(stderr, "blocking pool: cannot start a thread (%d)\n", rc);
      std::abort();
    }
    threads_.push_back(t);
  }
  pthread_attr_destroy(&attr);
}

BlockingPool::~BlockingPool() { stop(); }

void BlockingPool::post(std::function<void()> job) {
  bool wake;
  {
    std::lock_guard lock(mu_);
    // A job posted after the stop is dropped, and the caller is not told.
    if (stopping_) return;
    jobs_.push_back(std::move(job));
    queued_.fetch_add(1, std::memory_order_release);
    // A worker that is awake will find the job; wake one only when none is,
    // or when more jobs wait than the awake one can take at once.
    wake = parked_ > 0 && (!spinning_.load(std::memory_order_acquire) || jobs_.size() > 1);
  }
  if (wake) cv_.notify_one();
}

bool BlockingPool::take(std::function<void()>& job) {
  if (jobs_.empty()) return false;
  job = std::move(jobs_.front());
  jobs_.pop_front();
  queued_.fetch_sub(1, std::memory_order_relaxed);
  return true;
}

void BlockingPool::work() {
  std::function<void()> job;
  for (;;) {
    {
      std::unique_lock lock(mu_);
      for (;;) {
        if (stopping_) return;
        if (take(job)) break;
        ++parked_;
        // Waits without a predicate because the loop tests stopping_ and the queue again after
        // each wake-up, including a spurious one.
        cv_.wait(lock);
        --parked_;
      }
    }
    // Runs without the lock, so a job may post others. An exception that left it would end the
    // process.
    job();
    job = nullptr;
    // Stay awake briefly for the next job, unless another worker already is.
    bool expected = false;
    if (stay_awake_.count() > 0 && spinning_.compare_exchange_strong(expected, true, std::memory_order_acq_rel)) {
      const auto until = std::chrono::steady_clock::now() + stay_awake_;
      bool found = false;
      while (!found && std::chrono::steady_clock::now() < until) {
        for (int i = 0; i < 64 && !found; ++i) {
          // Only a hint: another worker may take the job first, and this one then parks.
          if (queued_.load(std::memory_order_acquire) > 0) found = true;
          relax();
        }
      }
      spinning_.store(false, std::memory_order_release);
    }
  }
}

void BlockingPool::stop() {
  std::vector<pthread_t> threads;
  {
    std::lock_guard lock(mu_);
    if (stopping_ && threads_.empty()) return;
    stopping_ = true;
    jobs_.clear();
    queued_.store(0);
    // Moving the handles out keeps a second call from joining a thread twice. The joins happen
    // outside the lock, which the workers need in order to leave.
    threads.swap(threads_);
  }
  cv_.notify_all();
  for (pthread_t t : threads) pthread_join(t, nullptr);
}

}  // namespace tovel
