/*
 * Finds sbsrender, runs it as a child process and collects the PNG maps it writes.
 * sbsrender_render builds the arguments, run_sbsrender swaps descriptor paths for .sbsar links and
 * starts the child, and wait_sbsrender polls it until exit, cancel or time limit. Meanwhile a
 * reader thread drains standard error, sharing only the kept text and a done flag with the waiting
 * thread. Helpers make the temporary folders and read and write whole files.
 */
#include "sbs_render.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <set>
#include <thread>

#include "tovel/core/base64.h"
#include "tovel/core/text.h"
#include "tovel/stores/store_io.h"

namespace tovel::substance {

namespace {

constexpr std::chrono::milliseconds kPoll{40};
constexpr std::chrono::milliseconds kRenderLimit{120000};
// How long the reader keeps draining after the child has been reaped, for a
// descendant that still holds the pipe.
constexpr std::chrono::milliseconds kDrainGrace{500};

bool is_regular(const fs::path& p) {
  std::error_code ec;
  return fs::is_regular_file(p, ec);
}

std::string errno_text(int e) { return std::strerror(e); }

}  // namespace

ApiError sbs_error(ApiErrorCode code, std::string message) { return ApiError{code, std::move(message), false}; }

std::optional<fs::path> find_sbsrender() {
  if (const char* v = std::getenv("TOVEL_SBSRENDER"); v != nullptr && is_valid_utf8(v) && *v != '\0') {
    if (is_regular(v)) return fs::path(v);
  }
  std::vector<fs::path> candidates = {
      fs::path("C:\\Program Files\\Adobe\\Adobe Substance 3D Designer"),
      fs::path("C:\\Program Files\\Adobe\\Adobe Substance 3D Automation Toolkit"),
      fs::path("C:\\Program Files\\Allegorithmic\\Substance Automation Toolkit"),
      fs::path("/Applications/Adobe Substance 3D Designer.app/Contents/MacOS"),
      fs::path("/opt/Adobe/Adobe_Substance_3D_Automation_Toolkit"),
  };
  if (const char* path = std::getenv("PATH"); path != nullptr && is_valid_utf8(path)) {
    std::string_view rest(path);
    // Splits PATH at the colons. At the last piece colon is npos, so substr takes all that remains
    // and the loop ends. "/usr/bin::/opt" gives "/usr/bin", "" and "/opt", and the empty one is
    // dropped below because it is not absolute.
    for (;;) {
      auto colon = rest.find(':');
      candidates.emplace_back(std::string(rest.substr(0, colon)));
      if (colon == std::string_view::npos) break;
      rest.remove_prefix(colon + 1);
    }
  }
  for (const auto& dir : candidates) {
    // Windows folders and empty or relative PATH entries would resolve
    // against the working folder, where anyone could have left a program.
    if (!dir.is_absolute()) continue;
    fs::path p = dir / "sbsrender";
    if (is_regular(p)) return p;
  }
  return std::nullopt;
}

fs::path sbs_tmp_root() {
  std::error_code ec;
  fs::path p = fs::temp_directory_path(ec);
  return ec ? fs::path("/tmp") : p;
}

std::string nanos_now_text() {
  auto d = std::chrono::system_clock::now().time_since_epoch();
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(d).count();
  return ns > 0 ? std::to_string(ns) : "0";
}

std::expected<fs::path, ApiError> sbs_temp_dir(std::string_view label) {
  // The shared temporary folder: the name is unguessable and made here
  // (mkdtemp, 0700), so nothing planted ahead can stand in for it.
  std::error_code ec;
  fs::create_directories(sbs_tmp_root(), ec);
  std::string pattern = (sbs_tmp_root() / ("tovel-sbs-" + std::string(label) + "-XXXXXX")).string();
  // mkdtemp writes the six chosen characters over the X's in pattern's own buffer, so pattern
  // holds the real folder name afterwards.
  if (::mkdtemp(pattern.data()) == nullptr)
    return std::unexpected(sbs_error(ApiErrorCode::Io, pattern + ": " + errno_text(errno)));
  return fs::path(pattern);
}

std::expected<void, ApiError> ensure_own_folder(const fs::path& folder) {
  std::error_code ec;
  fs::create_directories(folder.parent_path(), ec);
  // EEXIST is not a failure yet: the checks below decide whether the existing entry can be used.
  if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST)
    return std::unexpected(sbs_error(ApiErrorCode::Io, folder.string() + ": " + errno_text(errno)));
  struct stat st {};
  // lstat describes a link itself, where stat would follow it and report the folder it points to.
  if (::lstat(folder.c_str(), &st) != 0)
    return std::unexpected(sbs_error(ApiErrorCode::Io, folder.string() + ": " + errno_text(errno)));
  if (!S_ISDIR(st.st_mode))
    return std::unexpected(sbs_error(ApiErrorCode::Io, folder.string() + " is not a folder of its own (a link?)"));
  if (st.st_uid != ::geteuid())
    return std::unexpected(sbs_error(ApiErrorCode::Io, folder.string() + " belongs to another user"));
  return {};
}

std::expected<tools::ExitStatus, ApiError> wait_sbsrender(tools::Child& child, std::chrono::milliseconds limit,
                                                          const CancelFlag& cancel) {
  const auto start = std::chrono::steady_clock::now();
  for (;;) {
    int status = 0;
    // WNOHANG returns 0 while the child runs, which falls through to the cancel and limit checks.
    // Since the exit is tested first, a child found to have ended gives its real status even if
    // the cancel flag is already set.
    pid_t r = ::waitpid(child.pid, &status, WNOHANG);
    if (r == child.pid) {
      // Once reaped, the pid may be given to another process, so it must not stay here to be
      // signalled.
      child.pid = -1;
      if (WIFEXITED(status)) return tools::ExitStatus{true, WEXITSTATUS(status)};
      return tools::ExitStatus{false, WIFSIGNALED(status) ? WTERMSIG(status) : -1};
    }
    if (r < 0 && errno != EINTR) {
      int e = errno;
      tools::kill_group_and_reap(child);
      return std::unexpected(sbs_error(ApiErrorCode::Io, errno_text(e)));
    }
    if (cancel && cancel->load(std::memory_order_acquire)) {
      tools::kill_group_and_reap(child);
      return std::unexpected(sbs_error(ApiErrorCode::Busy, kCookCancelled));
    }
    if (std::chrono::steady_clock::now() - start >= limit) {
      tools::kill_group_and_reap(child);
      return std::unexpected(
          sbs_error(ApiErrorCode::Internal, "sbsrender timed out after " + std::to_string(limit.count()) + " ms"));
    }
    std::this_thread::sleep_for(kPoll);
  }
}

namespace {

// Reads the pipe to its end, keeping the first kStderrKeep bytes. Once
// `done` is set (the child is reaped) it stops after kDrainGrace even when a
// descendant still holds the pipe open.
void read_child_stderr(int fd, std::string& kept, const std::atomic<bool>& done) {
  char buf[16384];
  std::optional<std::chrono::steady_clock::time_point> until;
  for (;;) {
    // Armed once, at the first round that sees done, so a descendant that keeps writing cannot
    // push the deadline back.
    if (!until && done.load(std::memory_order_acquire)) until = std::chrono::steady_clock::now() + kDrainGrace;
    if (until && std::chrono::steady_clock::now() >= *until) break;
    pollfd p{fd, POLLIN, 0};
    // The timeout matters when nothing is written: without it the thread would block here and not
    // see done.
    int ready = ::poll(&p, 1, static_cast<int>(kPoll.count()));
    if (ready < 0) {
      if (errno == EINTR) continue;
      break;
    }
    if (ready == 0) continue;
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    // Reading goes on when room is 0; only the append shrinks. With 60000 bytes kept and 16384
    // read, room is 5536 and the other 10848 bytes are dropped.
    std::size_t room = kept.size() < kStderrKeep ? kStderrKeep - kept.size() : 0;
    kept.append(buf, std::min(room, static_cast<std::size_t>(n)));
  }
  ::close(fd);
}

}  // namespace

PackageNames::~PackageNames() {
  if (dir_) (void)remove_tree(*dir_);
}

// Rewrites each argument that equals "/dev/fd/N" exactly for an N in fds; others stay as given.
// The working folder is made at the first match, so a run without such an argument creates none.
// For descriptor 7 the link is named "package-7.sbsar".
std::expected<void, ApiError> PackageNames::name(std::vector<std::string>& args, const std::vector<int>& fds) {
  for (int fd : fds) {
    const std::string given = "/dev/fd/" + std::to_string(fd);
    for (auto& arg : args) {
      if (arg != given) continue;
      if (!dir_) {
        auto dir = sbs_temp_dir("input");
        if (!dir) return std::unexpected(dir.error());
        dir_ = *dir;
      }
      const fs::path link = *dir_ / ("package-" + std::to_string(fd) + ".sbsar");
      std::error_code ec;
      // symlink_status looks at the link itself, not through it. A descriptor that occurs twice
      // among the arguments reuses the first link, where a second create_symlink would fail.
      if (!fs::exists(fs::symlink_status(link, ec))) fs::create_symlink(given, link, ec);
      if (ec) return std::unexpected(sbs_error(ApiErrorCode::Io, link.string() + ": " + ec.message()));
      arg = link.string();
    }
  }
  return {};
}

std::expected<void, ApiError> run_sbsrender(const SbsCommand& command, std::chrono::milliseconds limit,
                                            const CancelFlag& cancel) {
  std::vector<std::string> args = command.args;
  // Must live until the child has ended, as its destructor removes the links through which the
  // renderer opens its input.
  PackageNames names;
  if (auto named = names.name(args, command.keep_fds); !named) return std::unexpected(named.error());
  auto spawned = tools::spawn_child(command.program, args,
                                    tools::SpawnOptions{.pipe_stderr = true,
                                                        .null_stdio = true,
                                                        .own_group = true,
                                                        .keep_fds = command.keep_fds});
  if (!spawned) return std::unexpected(sbs_error(ApiErrorCode::Io, spawned.error()));
  tools::Child child = *spawned;
  int err_fd = child.stderr_fd;
  child.stderr_fd = -1;  // owned by the reader from here on
  std::string err;
  std::atomic<bool> done{false};
  std::thread reader;
  // The child is already running if the thread cannot start, so the pipe end is closed and the
  // child killed before the error is returned.
  try {
    reader = std::thread([err_fd, &err, &done] { read_child_stderr(err_fd, err, done); });
  } catch (const std::system_error& e) {
    ::close(err_fd);
    tools::kill_group_and_reap(child);
    return std::unexpected(sbs_error(ApiErrorCode::Io, std::string("stderr reader: ") + e.what()));
  }
  auto status = wait_sbsrender(child, limit, cancel);
  // Set after the wait, so the grace period counts from the child's end. The join has to precede
  // the returns below: the thread holds references to err and done, and err may be read only when
  // it has finished.
  done.store(true, std::memory_order_release);
  reader.join();
  if (!status) return std::unexpected(status.error());
  if (status->success()) return {};
  std::string text = replace_invalid_utf8(err);
  text = first_chars(trim_unicode_ws(text), 400);
  return std::unexpected(sbs_error(ApiErrorCode::Internal, "sbsrender failed: " + text));
}

std::expected<std::string, ApiError> read_whole_file(const fs::path& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::unexpected(sbs_error(ApiErrorCode::Io, path.string() + ": " + errno_text(errno)));
  std::string out;
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      // close may overwrite errno, so the read's error is saved first.
      int e = errno;
      ::close(fd);
      return std::unexpected(sbs_error(ApiErrorCode::Io, path.string() + ": " + errno_text(e)));
    }
    if (n == 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return out;
}

std::expected<void, ApiError> write_whole_file(const fs::path& path, const std::vector<std::uint8_t>& bytes) {
  // Always a new file in a folder of our own: never through a link.
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return std::unexpected(sbs_error(ApiErrorCode::Io, path.string() + ": " + errno_text(errno)));
  std::size_t off = 0;
  // write may take fewer bytes than asked, so off moves by what was taken. An empty vector skips
  // the loop and leaves an empty file.
  while (off < bytes.size()) {
    ssize_t n = ::write(fd, bytes.data() + off, bytes.size() - off);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      int e = errno;
      ::close(fd);
      return std::unexpected(sbs_error(ApiErrorCode::Io, path.string() + ": " + errno_text(e)));
    }
    off += static_cast<std::size_t>(n);
  }
  // Some file systems report a failed write only at close, so its result counts too.
  if (::close(fd) != 0) return std::unexpected(sbs_error(ApiErrorCode::Io, path.string() + ": " + errno_text(errno)));
  return {};
}

Json to_json(const SbsRenderMap& m) {
  Json j = Json::object();
  j["usage"] = m.usage;
  j["pngB64"] = m.png_b64;
  return j;
}

// Takes what follows the last underscore, in lower case, and looks it up: "Wood_Metalness.png"
// gives "metalness" and so "metallic". "wood_ambient_occlusion.png" leaves "occlusion", which is
// not in the table. Without an underscore the whole stem is looked up.
std::optional<std::string> render_map_usage(std::string_view name) {
  if (!name.ends_with(".png") && !name.ends_with(".PNG")) return std::nullopt;
  name.remove_suffix(4);
  auto us = name.rfind('_');
  std::string piece(us == std::string_view::npos ? name : name.substr(us + 1));
  for (char& c : piece)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  static const std::pair<const char*, const char*> kTable[] = {
      {"ao", "ao"},           {"ambientocclusion", "ao"}, {"basecolor", "basecolor"}, {"normal", "normal"},
      {"roughness", "roughness"}, {"metallic", "metallic"}, {"metalness", "metallic"}, {"height", "height"},
      {"displacement", "height"}, {"alpha", "opacity"},   {"opacity", "opacity"},     {"emissive", "emissive"},
      {"emission", "emissive"},
  };
  for (const auto& [k, v] : kTable)
    if (piece == k) return std::string(v);
  return std::nullopt;
}

// The maps come from whatever out_dir holds after the run, so a recognised PNG left there earlier
// is picked up too; pass a folder used for this run alone.
std::expected<std::vector<SbsRenderMap>, ApiError> sbsrender_render(const fs::path& program, const fs::path& input,
                                                                    const fs::path& out_dir, std::uint32_t size_log2,
                                                                    int input_fd) {
  std::error_code ec;
  fs::create_directories(out_dir, ec);
  if (ec) return std::unexpected(sbs_error(ApiErrorCode::Io, ec.message()));
  // A request for 12 is lowered to 11 and passed as "$outputsize@11,11", which is 2048 by 2048
  // pixels.
  const std::uint32_t n = std::clamp<std::uint32_t>(size_log2, 5, 11);
  const std::string size = std::to_string(n);
  SbsCommand cmd{program.string(),
                 {"render", "--input", input.string(), "--output-path", out_dir.string(), "--output-format", "png",
                  "--set-value", "$outputsize@" + size + "," + size, "--no-report"}};
  if (input_fd >= 0) cmd.keep_fds.push_back(input_fd);
  if (auto r = run_sbsrender(cmd, kRenderLimit, nullptr); !r) return std::unexpected(r.error());
  std::vector<SbsRenderMap> maps;
  std::set<std::string> seen;
  fs::directory_iterator it(out_dir, ec);
  if (ec) return std::unexpected(sbs_error(ApiErrorCode::Io, ec.message()));
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) return std::unexpected(sbs_error(ApiErrorCode::Io, ec.message()));
    std::string name = replace_invalid_utf8(it->path().filename().string());
    auto usage = render_map_usage(name);
    // Several names can share a usage, such as alpha and opacity; only the first one met is kept,
    // and directory order is unspecified.
    if (!usage || !seen.insert(*usage).second) continue;
    auto bytes = read_whole_file(it->path());
    if (!bytes) return std::unexpected(bytes.error());
    maps.push_back({*usage, base64_encode(*bytes)});
  }
  // A failed increment turns the iterator into the end value, which leaves the loop before the
  // check inside it runs. Without this test a partly read folder would pass as complete.
  if (ec) return std::unexpected(sbs_error(ApiErrorCode::Io, ec.message()));
  return maps;
}

}  // namespace tovel::substance
