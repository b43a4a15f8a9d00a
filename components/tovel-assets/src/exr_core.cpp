/*
 * Answers an OpenEXR file's size and memory layout by letting the C core library parse the header
 * through callbacks over a file descriptor. Both entry points keep a CoreUser on the stack, open a
 * context that points to it, query part 0, close the context and only then judge the outcome. The
 * callbacks leave error text in the CoreUser, so a file can be refused although every query
 * succeeded.
 */
#include "exr_core.h"

#include <cerrno>
#include <algorithm>
#include <unistd.h>

#include <openexr.h>

#include "io.h"

namespace tovel::assets::detail {
namespace {

// The library reaches this through user_data, so it must outlive the context. An empty message
// means that nothing was reported.
struct CoreUser {
  int fd;
  std::string message;
};

// Reads at explicit offsets, so the descriptor's position does not matter. At the end of the file
// the short count is returned as it is; only a read error gives -1.
int64_t core_read(exr_const_context_t ctxt, void* user, void* buffer, uint64_t size, uint64_t offset,
                  exr_stream_error_func_ptr_t error_cb) {
  auto* u = static_cast<CoreUser*>(user);
  auto* p = static_cast<std::uint8_t*>(buffer);
  uint64_t done = 0;
  while (done < size) {
    ssize_t n = ::pread(u->fd, p + done, size - done, static_cast<off_t>(offset + done));
    if (n < 0) {
      if (errno == EINTR) continue;
      error_cb(ctxt, EXR_ERR_READ_IO, "%s", errno_text(errno).c_str());
      return -1;
    }
    if (n == 0) break;
    done += static_cast<uint64_t>(n);
  }
  return static_cast<int64_t>(done);
}

// This moves the descriptor to its end. core_read is unaffected, but a later sequential reader of
// the same descriptor has to rewind first.
int64_t core_size(exr_const_context_t, void* user) {
  off_t end = ::lseek(static_cast<CoreUser*>(user)->fd, 0, SEEK_END);
  return end < 0 ? -1 : static_cast<int64_t>(end);
}

void core_error(exr_const_context_t ctxt, exr_result_t code, const char* msg) {
  void* user = nullptr;
  if (exr_get_user_data(ctxt, &user) == EXR_ERR_SUCCESS && user) {
    auto* u = static_cast<CoreUser*>(user);
    // The first report is kept and later ones do not overwrite it.
    if (u->message.empty()) u->message = msg ? msg : exr_get_default_error_message(code);
  }
}

// Opens the header through the C core library, which reads nothing else.
exr_result_t start_core_read(CoreUser& user, exr_context_t* ctxt) {
  exr_context_initializer_t init = EXR_DEFAULT_CONTEXT_INITIALIZER;
  init.user_data = &user;
  init.read_fn = core_read;
  init.size_fn = core_size;
  init.error_handler_fn = core_error;
  return exr_start_read(ctxt, "exr", &init);
}

}  // namespace

std::expected<ExrLayout, std::string> exr_core_layout(int fd) {
  CoreUser user{fd, {}};
  exr_context_t ctxt = nullptr;
  exr_result_t rv = start_core_read(user, &ctxt);
  exr_attr_box2i_t box{};
  const exr_attr_chlist_t* channels = nullptr;
  exr_storage_t storage = EXR_STORAGE_SCANLINE;
  int32_t lines = 1;
  // Each query runs only while rv is still success, so the first failing code survives to the
  // return.
  if (rv == EXR_ERR_SUCCESS) rv = exr_get_data_window(ctxt, 0, &box);
  if (rv == EXR_ERR_SUCCESS) rv = exr_get_channels(ctxt, 0, &channels);
  if (rv == EXR_ERR_SUCCESS) rv = exr_get_storage(ctxt, 0, &storage);
  if (rv == EXR_ERR_SUCCESS) {
    if (storage == EXR_STORAGE_TILED || storage == EXR_STORAGE_DEEP_TILED) {
      uint32_t tx = 0, ty = 0;
      exr_tile_level_mode_t level{};
      exr_tile_round_mode_t round{};
      rv = exr_get_tile_descriptor(ctxt, 0, &tx, &ty, &level, &round);
      // The tile height is unsigned; capping it keeps the cast from turning negative.
      lines = static_cast<int32_t>(std::min<uint32_t>(ty, INT32_MAX));
    } else {
      rv = exr_get_scanlines_per_chunk(ctxt, 0, &lines);
    }
  }
  ExrLayout out;
  if (rv == EXR_ERR_SUCCESS && channels) {
    for (int i = 0; i < channels->num_channels; ++i) {
      // Half samples take 2 bytes, the other types 4: four half channels and one float channel
      // make 12.
      out.pixel_bytes += channels->entries[i].pixel_type == EXR_PIXEL_HALF ? 2 : 4;
    }
  }
  // The channel list belongs to the context, so it must be summed before this call.
  if (ctxt) exr_finish(&ctxt);
  if (rv != EXR_ERR_SUCCESS) {
    return std::unexpected(user.message.empty() ? std::string(exr_get_default_error_message(rv)) : user.message);
  }
  if (!user.message.empty()) return std::unexpected("inconsistent header: " + user.message);
  out.min_x = box.min.x;
  out.min_y = box.min.y;
  out.max_x = box.max.x;
  out.max_y = box.max.y;
  out.chunk_lines = std::uint64_t(std::max<int32_t>(lines, 1));
  return out;
}

std::expected<Dims, std::string> exr_dims(int fd) {
  CoreUser user{fd, {}};
  exr_context_t ctxt = nullptr;
  exr_result_t rv = start_core_read(user, &ctxt);
  exr_attr_box2i_t box{};
  if (rv == EXR_ERR_SUCCESS) rv = exr_get_data_window(ctxt, 0, &box);
  if (ctxt) exr_finish(&ctxt);
  if (rv != EXR_ERR_SUCCESS) {
    return std::unexpected(user.message.empty() ? std::string(exr_get_default_error_message(rv)) : user.message);
  }
  if (!user.message.empty()) return std::unexpected("inconsistent header: " + user.message);
  // The window's bounds are inclusive: 0 to 1919 is 1920 wide. The 64-bit arithmetic keeps extreme
  // 32-bit corners from overflowing before the range check.
  int64_t w = int64_t(box.max.x) - box.min.x + 1;
  int64_t h = int64_t(box.max.y) - box.min.y + 1;
  if (w <= 0 || h <= 0 || w > UINT32_MAX || h > UINT32_MAX) return std::unexpected("invalid data window");
  return Dims{static_cast<std::uint32_t>(w), static_cast<std::uint32_t>(h)};
}

}  // namespace tovel::assets::detail
