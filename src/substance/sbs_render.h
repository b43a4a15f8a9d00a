#pragma once
// The outside renderer: where it is looked for, the working folders it
// writes into, how a run is started, watched, cancelled and killed, and the
// plain render that turns a package into PNG maps named by their usage.
// Everything here blocks; it runs on the blocking pool.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tovel/core/api_error.h"
#include "tovel/core/json.h"
#include "tovel/tools/child_process.h"

namespace tovel::substance {

namespace fs = std::filesystem;

using CancelFlag = std::shared_ptr<std::atomic<bool>>;

inline constexpr const char* kSbsrenderNotFound =
    "sbsrender not found (install Substance 3D Designer or the Automation Toolkit)";
inline constexpr const char* kCookCancelled = "sbsrender cook cancelled (superseded or cancelled)";
// How much of the renderer's standard error is kept; the rest is read and
// dropped so that a chatty renderer never stalls on a full pipe.
inline constexpr std::size_t kStderrKeep = 64 * 1024;

ApiError sbs_error(ApiErrorCode code, std::string message);  // retryable false

// The program and its arguments, started without a shell.
struct SbsCommand {
  std::string program;
  std::vector<std::string> args;
  std::vector<int> keep_fds{};  // descriptors the renderer keeps (a file passed as "/dev/fd/N")
};

// TOVEL_SBSRENDER (as given), then the fixed install folders and the PATH
// entries joined with "sbsrender". Only absolute candidates count besides
// TOVEL_SBSRENDER, so a relative PATH entry cannot plant a program. The
// first regular file (links followed) wins.
std::optional<fs::path> find_sbsrender();

// The user's temporary folder (TMPDIR honoured, else /tmp).
fs::path sbs_tmp_root();
// Nanoseconds since the Unix epoch as decimal text, "0" before it.
std::string nanos_now_text();

// A new folder "tovel-sbs-{label}-{6 random characters}" in the temporary
// folder, made here (0700).
std::expected<fs::path, ApiError> sbs_temp_dir(std::string_view label);

// A package kept open for the renderer is handed to it as "/dev/fd/N"; the
// renderer is given it under a name ending in ".sbsar" instead, as it always
// was: a link "package.sbsar" to "/dev/fd/N" in a private working folder,
// which the renderer resolves to its own copy of the descriptor, so it still
// reads the file that was checked. `name` rewrites those arguments; the
// folder goes with this object.
class PackageNames {
 public:
  PackageNames() = default;
  PackageNames(const PackageNames&) = delete;
  PackageNames& operator=(const PackageNames&) = delete;
  ~PackageNames();
  std::expected<void, ApiError> name(std::vector<std::string>& args, const std::vector<int>& fds);

 private:
  std::optional<fs::path> dir_;
};

// A folder of ours in the shared temporary folder: created (0700 when made
// here) or accepted when it already is a real folder owned by this user;
// a link or another user's folder is refused with io.
std::expected<void, ApiError> ensure_own_folder(const fs::path& folder);

// Polls the child every 40 ms: its exit, then the cancel flag (busy), then
// the limit (internal "sbsrender timed out after {} ms"); a killed child is
// always reaped.
std::expected<tools::ExitStatus, ApiError> wait_sbsrender(tools::Child& child, std::chrono::milliseconds limit,
                                                          const CancelFlag& cancel);

// stdin and stdout on /dev/null, stderr drained by a reader thread; a
// failing exit is internal "sbsrender failed: {first 400 characters}".
std::expected<void, ApiError> run_sbsrender(const SbsCommand& command, std::chrono::milliseconds limit,
                                            const CancelFlag& cancel);

// The whole file; io with the system's text.
std::expected<std::string, ApiError> read_whole_file(const fs::path& path);

// Creates or replaces the file with the bytes; io with the system's text.
std::expected<void, ApiError> write_whole_file(const fs::path& path, const std::vector<std::uint8_t>& bytes);

struct SbsRenderMap {
  std::string usage;
  std::string png_b64;
};
Json to_json(const SbsRenderMap& m);

// The usage word of a plainly rendered file name, or none.
std::optional<std::string> render_map_usage(std::string_view file_name);

// The plain render at 2^sizeLog2 (kept to 5..11), 120 s, not cancellable.
// input_fd >= 0: the renderer keeps that descriptor (input is "/dev/fd/N").
std::expected<std::vector<SbsRenderMap>, ApiError> sbsrender_render(const fs::path& program, const fs::path& input,
                                                                    const fs::path& out_dir, std::uint32_t size_log2,
                                                                    int input_fd = -1);

}  // namespace tovel::substance
