#include <new>

#include "tovel/plugins/wasm_runtime.h"

namespace tovel::wasm {

std::string BlockMemory::invalid_handle(std::uint64_t handle) const {
  return label_ + " invalid memory offset: " + std::to_string(handle);
}

std::expected<std::uint64_t, std::string> BlockMemory::alloc(std::uint64_t len) {
  if (len == 0) return 0;
  if (len > limit_ || live_bytes_ > limit_ - len) {
    return std::unexpected("block of " + std::to_string(len) + " bytes is above the instance's memory limit of " +
                           std::to_string(limit_) + " bytes (" + std::to_string(live_bytes_) + " in use)");
  }
  try {
    std::uint64_t h = next_++;
    blocks_.emplace(h, std::string(static_cast<std::size_t>(len), '\0'));
    live_bytes_ += len;
    return h;
  } catch (const std::bad_alloc&) {
    return std::unexpected("block of " + std::to_string(len) + " bytes: out of memory");
  }
}

std::expected<std::uint64_t, std::string> BlockMemory::alloc_copy(std::string_view bytes) {
  auto h = alloc(bytes.size());
  if (!h || *h == 0) return h;
  blocks_[*h].assign(bytes.data(), bytes.size());
  return h;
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
  blocks_.erase(it);
  return {};
}

void BlockMemory::clear() {
  blocks_.clear();
  live_bytes_ = 0;
}

}  // namespace tovel::wasm
