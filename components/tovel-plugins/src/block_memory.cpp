/*
 * Keeps the blocks of one instance in a map from handle to bytes and recycles the buffers of freed
 * blocks. Both ways of allocating go through place, which checks the limit, takes a spare buffer
 * if there is one and books the length in live_bytes_. When a block is freed, taken or cleared,
 * its map node goes to keep, which stores or drops it. Handles count up and clear does not reset
 * them, so a handle left over from an earlier call fails instead of reaching a new block.
 */
#include <iterator>
#include <new>

#include "tovel/plugins/wasm_runtime.h"

namespace tovel::wasm {

namespace {
// What freed blocks may keep for reuse: enough for a few large payloads in
// flight, little enough that one huge call leaves no lasting weight.
constexpr std::size_t kSpareBlocks = 16;
constexpr std::uint64_t kSpareBytes = 4ull << 20;
// `len` bytes copied from `bytes`, or zeros when it is null.
void fill(std::string& b, std::size_t len, const char* bytes) {
  if (bytes != nullptr) {
    b.assign(bytes, len);
  } else {
    b.assign(len, '\0');
  }
}
}  // namespace

void BlockMemory::keep(Map::node_type node) {
  std::string& b = node.mapped();
  // spare_bytes_ never exceeds kSpareBytes, so the subtraction cannot wrap. With 3 MiB kept, a 2
  // MiB buffer is dropped because only 1 MiB is left.
  if (spare_.size() >= kSpareBlocks || b.capacity() > kSpareBytes - spare_bytes_) return;  // freed with the node
  spare_bytes_ += b.capacity();
  spare_.push_back(std::move(node));
}

std::string BlockMemory::invalid_handle(std::uint64_t handle) const {
  return label_ + " invalid memory offset: " + std::to_string(handle);
}

std::expected<std::uint64_t, std::string> BlockMemory::place(std::uint64_t len, const char* bytes) {
  if (len == 0) return 0;
  // Subtracting avoids a sum that could overflow: with a limit of 100 and 70 in use, 30 more bytes
  // pass (70 > 70 is false) and 31 fail.
  if (len > limit_ || live_bytes_ > limit_ - len) {
    return std::unexpected("block of " + std::to_string(len) + " bytes is above the instance's memory limit of " +
                           std::to_string(limit_) + " bytes (" + std::to_string(live_bytes_) + " in use)");
  }
  try {
    std::uint64_t h = next_++;
    if (spare_.empty()) {
      std::string b;
      fill(b, static_cast<std::size_t>(len), bytes);
      blocks_.emplace(h, std::move(b));
    } else {
      // The most recently freed buffer that holds `len` bytes (still warm),
      // else the most recent one.
      auto pick = spare_.end() - 1;
      for (auto it = spare_.rbegin(); it != spare_.rend(); ++it) {
        if (it->mapped().capacity() >= len) {
          pick = std::prev(it.base());
          break;
        }
      }
      Map::node_type node = std::move(*pick);
      spare_.erase(pick);
      // The old capacity is booked out before fill, which may grow the buffer; afterwards the
      // amount could differ from what keep added.
      spare_bytes_ -= node.mapped().capacity();
      node.key() = h;
      fill(node.mapped(), static_cast<std::size_t>(len), bytes);
      blocks_.insert(std::move(node));
    }
    // Reached only once the block is in the map, so a failed allocation leaves the count
    // unchanged.
    live_bytes_ += len;
    return h;
  } catch (const std::bad_alloc&) {
    return std::unexpected("block of " + std::to_string(len) + " bytes: out of memory");
  }
}

std::expected<std::uint64_t, std::string> BlockMemory::alloc(std::uint64_t len) { return place(len, nullptr); }

std::expected<std::uint64_t, std::string> BlockMemory::alloc_copy(std::string_view bytes) {
  return place(bytes.size(), bytes.data());
}

std::expected<std::string_view, std::string> BlockMemory::read(std::uint64_t handle) const {
  if (handle == 0) return std::string_view{};
  auto it = blocks_.find(handle);
  if (it == blocks_.end()) return std::unexpected(invalid_handle(handle));
  return std::string_view(it->second);
}

std::expected<std::string*, std::string> BlockMemory::find_mut(std::uint64_t handle) {
  auto it = blocks_.find(handle);
  if (it == blocks_.end()) return std::unexpected(invalid_handle(handle));
  return &it->second;
}

std::expected<void, std::string> BlockMemory::free(std::uint64_t handle) {
  if (handle == 0) return {};
  auto it = blocks_.find(handle);
  if (it == blocks_.end()) return std::unexpected(invalid_handle(handle));
  live_bytes_ -= it->second.size();
  keep(blocks_.extract(it));
  return {};
}

std::expected<std::string, std::string> BlockMemory::take(std::uint64_t handle) {
  if (handle == 0) return std::string();
  auto it = blocks_.find(handle);
  if (it == blocks_.end()) return std::unexpected(invalid_handle(handle));
  live_bytes_ -= it->second.size();
  std::string bytes = std::move(it->second);
  keep(blocks_.extract(it));
  return bytes;
}

void BlockMemory::clear() {
  while (!blocks_.empty()) keep(blocks_.extract(blocks_.begin()));
  live_bytes_ = 0;
}

}  // namespace tovel::wasm
