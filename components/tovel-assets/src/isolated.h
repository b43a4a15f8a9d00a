#pragma once
// Work that a third-party library may abort on runs in a child process, so
// a hostile file costs one error, never the program. The child shares a
// block of memory with its parent for its answer and is killed when it runs
// past its time.
#include <chrono>
#include <cstddef>
#include <expected>
#include <functional>
#include <string>

namespace tovel::assets::detail {

// Anonymous memory both sides of a fork see. Pages are claimed only when
// written, so a block can be as large as the biggest answer.
class SharedBlock {
 public:
  static std::expected<SharedBlock, std::string> make(std::size_t bytes);
  SharedBlock(SharedBlock&& other) noexcept;
  SharedBlock& operator=(SharedBlock&&) = delete;
  SharedBlock(const SharedBlock&) = delete;
  ~SharedBlock();
  void* data() const { return data_; }
  std::size_t size() const { return size_; }

 private:
  SharedBlock(void* data, std::size_t size) : data_(data), size_(size) {}
  void* data_ = nullptr;
  std::size_t size_ = 0;
};

// Runs `work` in a forked child and answers its return value (0..255).
// The child only computes into shared memory and leaves with _exit: no
// destructor, buffered output or exit handler of the parent runs twice.
// An error says the child was stopped by a signal or ran out of time.
std::expected<int, std::string> run_isolated(const std::function<int()>& work, std::chrono::milliseconds limit);

}  // namespace tovel::assets::detail
