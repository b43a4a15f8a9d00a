// tovel-cloud-bench: the cloud client's transfers against a loopback
// storage sink, each beside curl doing the same over the same sink.
//
//   down: one object through cloud_download_to_file (8 MiB ranges, hashed,
//         verified, flushed to disk, moved into a Downloads folder) beside
//         `curl -o` of the whole object ("down+": curl's file flushed too);
//   up:   the same object through cloud_upload_create and 6 MiB chunks
//         (cloud_upload_chunk, hashed as acknowledged) beside one
//         `curl -X PATCH --data-binary` per chunk;
//   restart: the cost of reading back after a simulated restart: an upload
//         whose last chunk is sent by a fresh application (no running hash,
//         so the finished object is read back and hashed) and a download
//         whose partial file is hashed again from disk.
//
// Each pair runs in interleaved rounds (tovel, then curl), and the rounds'
// time ratios (tovel / curl, below 1 is faster) are given by their minimum
// and median beside the best round's rates.
//
// Usage: tovel-cloud-bench [--mib N] [--rounds N] (default 512 MiB, 3
// rounds; 1 in the smoke run). Needs curl on PATH.
#include <fcntl.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <boost/asio.hpp>
#include <boost/beast.hpp>

#include "app.h"
#include "round_ratios.h"
#include "cloud/download.h"
#include "cloud/session.h"
#include "cloud/sha256.h"
#include "cloud/upload.h"
#include "tovel/keystore/key_store.h"

namespace {

namespace fs = std::filesystem;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = boost::asio::ip::tcp;
using Clock = std::chrono::steady_clock;
using namespace tovel;

// The three parts of the stored object's path. The sink never checks org or user: it answers a GET
// below flow-files/ with its one object, whatever follows the prefix.
constexpr const char* kOrg = "3f0c9d2e-8b1a-4c5d-9e7f-a1b2c3d4e5f6";
constexpr const char* kUser = "5d0e8a9c-3f59-4b7e-9a53-6f7a1e2c4b10";
// The upload chunk size for both sides, so that tovel and curl send the same number of requests. A
// 512 MiB object makes 86 chunks: 85 full ones and a last one of 2 MiB.
constexpr std::size_t kChunk = 6 * 1024 * 1024;

// A storage that serves one object (every flow-files read gets it) and
// takes resumable uploads of it, checking each chunk against it.
class Sink {
 public:
  // Port 0 lets the system choose a free port, read back after the bind so that url() can name it.
  // The socket listens before the thread starts, so a client may connect as soon as the
  // constructor returns; the connection waits in the queue until it is accepted.
  explicit Sink(const std::string& object) : object_(object), acceptor_(io_) {
    tcp::endpoint ep(boost::asio::ip::make_address("127.0.0.1"), 0);
    acceptor_.open(ep.protocol());
    acceptor_.set_option(tcp::acceptor::reuse_address(true));
    acceptor_.bind(ep);
    acceptor_.listen();
    port_ = acceptor_.local_endpoint().port();
    std::thread([this] { accept_loop(); }).detach();
  }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }
  // Counts whole-object reads only: a GET without a Range header adds the object's size, a ranged
  // one adds nothing. curl's plain downloads count as well, so main works with differences between
  // two readings.
  std::atomic<std::uint64_t> bytes_read_back{0};
  // Patches that started at another offset than the upload had reached, ran past the object's end
  // or carried other bytes than the object there.
  std::atomic<int> chunk_mismatches{0};

 private:
  // Gives each connection its own detached thread with blocking reads and writes, so a slow client
  // holds up no other. A failed accept is skipped and the loop goes on.
  void accept_loop() {
    for (;;) {
      tcp::socket s(io_);
      boost::system::error_code ec;
      acceptor_.accept(s, ec);
      if (ec) continue;
      std::thread([this, s = std::move(s)]() mutable { serve(std::move(s)); }).detach();
    }
  }
  // Returns whether the connection may serve another request: false after a write error, and also
  // after a good write when the client did not ask to keep the connection. serve then returns,
  // which closes its socket.
  template <class Res>
  static bool send(tcp::socket& s, Res& res, bool keep) {
    res.keep_alive(keep);
    res.prepare_payload();
    boost::system::error_code ec;
    http::write(s, res, ec);
    return !ec && keep;
  }
  void serve(tcp::socket s) {
    s.set_option(tcp::no_delay(true));
    // Lives across requests because a read may take in bytes of the next one, which the following
    // pass must find here. The parser is made anew for each message.
    beast::flat_buffer buf;
    for (;;) {
      boost::system::error_code ec;
      http::request_parser<http::string_body> parser;
      // Beast limits a request body to 1 MB unless told otherwise, which would refuse a 6 MiB
      // chunk. This raises the limit to 16 GiB.
      parser.body_limit(std::uint64_t{1} << 34);
      http::read(s, buf, parser, ec);
      if (ec) return;
      auto req = parser.release();
      const bool keep = req.keep_alive();
      std::string target(req.target());
      const std::string objects = "/storage/v1/object/authenticated/flow-files/";
      const std::string resumable = "/storage/v1/upload/resumable";
      if (req.method() == http::verb::get && target.starts_with(objects)) {
        // Both ends are inclusive, as in the Range header, hence the + 1 where the body's length
        // is taken.
        std::uint64_t first = 0, last = object_.size() - 1;
        bool ranged = false;
        if (auto r = req.find(http::field::range); r != req.end()) {
          std::string v(r->value());
          auto dash = v.find('-');
          // Skips the six characters of "bytes=". For "bytes=0-8388607" the dash is at 7, so first
          // is "0", last is 8388607 and the body has 8388608 bytes. Both numbers must be present.
          // An end beyond the object is cut to its last byte.
          first = std::stoull(v.substr(6, dash - 6));
          last = std::min<std::uint64_t>(std::stoull(v.substr(dash + 1)), object_.size() - 1);
          ranged = true;
        } else {
          bytes_read_back += object_.size();
        }
        http::response<http::span_body<char>> res{ranged ? http::status::partial_content : http::status::ok, 11};
        // The span points into object_, so that serving a range copies nothing into a response
        // body first and the sink costs both clients little.
        res.body() = beast::span<char>(object_.data() + first, last - first + 1);
        if (ranged) {
          res.set(http::field::content_range, "bytes " + std::to_string(first) + "-" + std::to_string(last) + "/" +
                                                  std::to_string(object_.size()));
        }
        if (!send(s, res, keep)) return;
        continue;
      }
      http::response<http::string_body> res{http::status::ok, 11};
      if (req.method() == http::verb::post && target == resumable) {
        // Each POST opens a new upload at offset 0 under its own id, even for the same object, so
        // rounds never share progress.
        std::lock_guard l(mu_);
        std::string id = "up" + std::to_string(++serial_);
        offsets_[id] = 0;
        res.result(http::status::created);
        res.set(http::field::location, url() + resumable + "/" + id);
      } else if (target.starts_with(resumable + "/")) {
        std::string id = target.substr(resumable.size() + 1);
        std::lock_guard l(mu_);
        // A reference into the map, used only while the lock is held. Requests on this path that
        // are not PATCH leave it as it is and get the current offset back with status 200, which
        // is how a client learns where to resume.
        std::uint64_t& at = offsets_[id];
        if (req.method() == http::verb::patch) {
          std::uint64_t offset = std::stoull(std::string(req["upload-offset"]));
          const std::string& body = req.body();
          // The order matters: the length check comes before memcmp, so the comparison cannot run
          // past the end of object_. A bad chunk is counted, not refused, and main reports the
          // count after the up rounds.
          if (offset != at || offset + body.size() > object_.size() ||
              std::memcmp(body.data(), object_.data() + offset, body.size()) != 0) {
            ++chunk_mismatches;
          }
          at = offset + body.size();
          res.result(http::status::no_content);
        }
        res.set("upload-offset", std::to_string(at));
        res.set("tus-resumable", "1.0.0");
      } else if (req.method() == http::verb::delete_) {
        res.body() = "[]";
      } else {
        res.result(http::status::not_found);
      }
      if (!send(s, res, keep)) return;
    }
  }
  std::string object_;
  // Must stay declared before acceptor_, which is constructed from it.
  boost::asio::io_context io_;
  tcp::acceptor acceptor_;
  unsigned short port_ = 0;
  // Guards offsets_ and serial_, which the connection threads share.
  std::mutex mu_;
  std::map<std::string, std::uint64_t> offsets_;
  unsigned long serial_ = 0;
};

class NullSink : public EventSink {
 public:
  void emit(const std::string&, const Json&) override {}
  void channel_send(std::uint32_t, const Json&) override {}
};
class InlineMain : public MainThread {
 public:
  // Runs the job at once on the calling thread, since the bench has no main loop that would pick
  // it up later.
  void post(std::function<void()> job) override { job(); }
};

// A fresh application signed in to the sink (a restart is a new one).
std::unique_ptr<App> signed_in_app(const std::string& url, const std::shared_ptr<Runtime>& runtime) {
  // The new state, settings and key store make this a restart: nothing held by an earlier App
  // carries over except the runtime passed in. The sink's address goes into the settings before
  // the App is built on them, and the key store is in place before the session is persisted.
  auto state = std::make_shared<AppState>();
  state->core = std::make_shared<AppCore>();
  state->core->settings.value.cloudUrl = url;
  state->core->settings.value.cloudPublishableKey = "sb_publishable_bench_key_00000000000000000000";
  auto app = std::make_unique<App>(state, std::make_shared<NullSink>(), std::make_shared<InlineMain>(), runtime);
  app->manage<KeyStore>(make_memory_key_store());
  // The last value lies 864000 seconds, ten days, after now, far beyond the length of a run.
  CloudSession s{"bench-access", "bench-refresh", kUser, std::nullopt,
                 static_cast<std::uint64_t>(std::time(nullptr)) + 864000};
  if (!persist_cloud_session(*app, s)) {
    std::fprintf(stderr, "tovel-cloud-bench: could not sign in\n");
    std::exit(1);
  }
  return app;
}

double seconds_since(Clock::time_point t0) { return std::chrono::duration<double>(Clock::now() - t0).count(); }

// Returns the command's exit code, or -1 when it did not exit normally, for example when a signal
// ended it. Callers need only compare with 0.
int run_shell(const std::string& cmd) {
  int rc = std::system(cmd.c_str());
  return WIFEXITED(rc) ? WEXITSTATUS(rc) : -1;
}

// One `curl -X PATCH --data-binary @-` with the chunk on its stdin.
bool curl_patch(const std::string& url, std::uint64_t offset, const char* data, std::size_t n) {
  // The empty Expect header stops curl from asking for "100 Continue" before a large body. The
  // sink sends no such interim answer, so curl would wait for it on every chunk and the timing
  // would be spoilt.
  std::string cmd = "curl -sS -o /dev/null -X PATCH -H 'Expect:' -H 'tus-resumable: 1.0.0' -H 'upload-offset: " +
                    std::to_string(offset) +
                    "' -H 'content-type: application/offset+octet-stream' -H 'authorization: Bearer bench-access' "
                    "--data-binary @- '" + url + "'";
  FILE* p = popen(cmd.c_str(), "w");
  if (p == nullptr) return false;
  bool ok = std::fwrite(data, 1, n, p) == n;
  // pclose waits for curl to end, so the caller's clock covers the whole transfer. It stands first
  // in the condition so that the process is reaped even after a short write.
  return pclose(p) == 0 && ok;
}

// MB here is 10^6 bytes. The last figure compares rates, so above 1 tovel is faster, while the
// per-round lines printed below it compare times. With 2 s for tovel and 3 s for curl this prints
// 1.50 and the round's ratio is 0.67.
void line(const char* what, std::uint64_t bytes, double tovel_s, double curl_s) {
  const double mb = static_cast<double>(bytes) / 1e6;
  std::printf("%-5s tovel %8.1f MB/s (%6.2f s)   curl %8.1f MB/s (%6.2f s)   tovel/curl %.2f\n", what, mb / tovel_s,
              tovel_s, mb / curl_s, curl_s, curl_s / tovel_s);
}

}  // namespace

int main(int argc, char** argv) {
  std::size_t mib = 512;
  int rounds = tovel::bench::default_rounds(3);
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--mib") == 0 && i + 1 < argc) {
      mib = std::strtoul(argv[++i], nullptr, 10);
    } else if (std::strcmp(argv[i], "--rounds") == 0 && i + 1 < argc) {
      // At least one round, whatever the argument: the best times start at 1e300 and the restart
      // part needs the file that the last download round left.
      rounds = std::max(1, std::atoi(argv[++i]));
    } else {
      std::fprintf(stderr, "usage: tovel-cloud-bench [--mib N] [--rounds N]\n");
      return 2;
    }
  }
  if (run_shell("command -v curl >/dev/null") != 0) {
    std::fprintf(stderr, "tovel-cloud-bench: curl is not on PATH\n");
    return 1;
  }
  // An array and not a pointer to a literal, because mkdtemp writes the chosen name over the X's.
  char tmpl[] = "/tmp/tovel-cloud-bench-XXXXXX";
  if (::mkdtemp(tmpl) == nullptr) {
    std::perror("tovel-cloud-bench: a working folder in /tmp");
    return 1;
  }
  const fs::path dir = tmpl;
  // Set before the first App is made, so that code reading these variables finds the working
  // folder and not the user's own.
  setenv("TOVEL_DATA_DIR", (dir / "data").c_str(), 1);
  setenv("XDG_CONFIG_HOME", (dir / "config").c_str(), 1);
  fs::create_directories(dir / "config");
  std::ofstream(dir / "config" / "user-dirs.dirs") << "XDG_DOWNLOAD_DIR=\"" << (dir / "Downloads").string() << "\"\n";

  std::string object(mib * 1024 * 1024, '\0');
  // The fixed, nonzero start gives the same noise, and so the same hash, for a given size in every
  // run; a xorshift started at zero would yield only zeros. The size is a multiple of 8, so the
  // loop fills the object to its end.
  std::uint64_t x = 88172645463325252ull;
  for (std::size_t i = 0; i + 8 <= object.size(); i += 8) {
    x ^= x << 13, x ^= x >> 7, x ^= x << 17;
    std::memcpy(object.data() + i, &x, 8);
  }
  Sha256 h;
  h.update(object.data(), object.size());
  const std::string hash = h.hex();
  const std::string path = std::string(kOrg) + "/" + kUser + "/" + hash;
  Sink sink(object);
  auto runtime = std::make_shared<Runtime>(2, 4);
  // Must come before the first output to stdout. Line buffering makes each result appear when it
  // is ready, also when the output goes to a pipe.
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  std::printf("object %zu MiB over %s\n", mib, sink.url().c_str());

  // Down, in interleaved rounds.
  auto app = signed_in_app(sink.url(), runtime);
  DownloadRequest dl{"bench", kOrg, "flow-files", path, hash, object.size(), "bench.bin", false, false};
  tovel::bench::RoundRatios down_ratios, down_flushed_ratios;
  double tovel_down = 1e300, curl_down = 1e300, curl_down_flushed = 1e300;
  std::expected<Json, ApiError> got;
  for (int round = 0; round < rounds; ++round) {
    // Removes the previous round's file before the clock starts, so each round delivers to the
    // same empty place. In the first round got holds a null Json, which is not a string, and
    // nothing is removed.
    if (got && got->is_string()) fs::remove(got->get<std::string>());
    auto t0 = Clock::now();
    got = cloud_download_to_file(*app, dl, nullptr);
    const double t = seconds_since(t0);
    if (!got) {
      std::fprintf(stderr, "download failed: %s\n", got.error().message.c_str());
      return 1;
    }
    t0 = Clock::now();
    int rc = run_shell("curl -sS -H 'authorization: Bearer bench-access' -o '" + (dir / "curl.bin").string() + "' '" +
                       sink.url() + "/storage/v1/object/authenticated/flow-files/" + path + "'");
    const double c = seconds_since(t0);
    // The size is compared too, because without -f curl exits with 0 on an HTTP error and leaves
    // the error's body in the file.
    if (rc != 0 || fs::file_size(dir / "curl.bin") != object.size()) {
      std::fprintf(stderr, "curl download failed\n");
      return 1;
    }
    // tovel flushes the finished file to disk before it moves it into place;
    // curl -o leaves it in the page cache. The same flush after curl:
    t0 = Clock::now();
    {
      int fd = ::open((dir / "curl.bin").c_str(), O_RDONLY);
      if (fd >= 0) {
        ::fsync(fd);
        ::close(fd);
      }
    }
    const double flush = seconds_since(t0);
    tovel_down = std::min(tovel_down, t);
    curl_down = std::min(curl_down, c);
    curl_down_flushed = std::min(curl_down_flushed, c + flush);
    // One tovel time serves both comparisons. With t = 0.60, c = 0.50 and a flush of 0.30 the
    // round gives 1.20 for "down" and 0.75 for "down+".
    down_ratios.add(t, c);
    down_flushed_ratios.add(t, c + flush);
  }
  line("down", object.size(), tovel_down, curl_down);
  std::printf("      time ratio tovel/curl per round %s\n", down_ratios.text().c_str());
  line("down+", object.size(), tovel_down, curl_down_flushed);
  std::printf("      time ratio tovel/curl per round %s\n", down_flushed_ratios.text().c_str());

  // Up, in interleaved rounds.
  const std::uint64_t read_before_up = sink.bytes_read_back.load();
  UploadFileArgs up{kOrg, "flow-files", std::nullopt, hash, object.size()};
  // Sends the bytes from `from` up to `to`, one chunk after the other, the last one shorter where
  // needed. The restart part calls it twice to split one upload between two applications. It
  // prints a failure itself, so callers just stop.
  auto send_chunks = [&](App& a, const std::string& url, std::size_t from, std::size_t to) -> bool {
    for (std::size_t off = from; off < to; off += kChunk) {
      std::size_t n = std::min(kChunk, to - off);
      auto r = cloud_upload_chunk(a, url, off,
                                  std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(object.data()) + off, n));
      if (!r) {
        std::fprintf(stderr, "chunk at %zu failed: %s\n", off, r.error().message.c_str());
        return false;
      }
    }
    return true;
  };
  tovel::bench::RoundRatios up_ratios;
  double tovel_up = 1e300, curl_up = 1e300;
  for (int round = 0; round < rounds; ++round) {
    auto t0 = Clock::now();
    auto created = cloud_upload_create(*app, up);
    if (!created || !(*created)["url"].is_string()) {
      std::fprintf(stderr, "upload create failed\n");
      return 1;
    }
    std::string upload_url = (*created)["url"];
    if (!send_chunks(*app, upload_url, 0, object.size())) return 1;
    const double t = seconds_since(t0);

    // curl's side creates its upload through the same call and inside its own timing, so both
    // sides bear that cost and the ratio is left with the chunks.
    t0 = Clock::now();
    std::string curl_url;
    {
      auto again = cloud_upload_create(*app, up);  // the sink hands out a fresh upload
      if (!again || !(*again)["url"].is_string()) {
        std::fprintf(stderr, "upload create failed\n");
        return 1;
      }
      curl_url = (*again)["url"];
    }
    for (std::size_t off = 0; off < object.size(); off += kChunk) {
      std::size_t n = std::min(kChunk, object.size() - off);
      if (!curl_patch(curl_url, off, object.data() + off, n)) {
        std::fprintf(stderr, "curl chunk at %zu failed\n", off);
        return 1;
      }
    }
    const double c = seconds_since(t0);
    tovel_up = std::min(tovel_up, t);
    curl_up = std::min(curl_up, c);
    up_ratios.add(t, c);
  }
  // What the up rounds alone read back. It should be 0, as the running hash makes reading the
  // object again needless; another value is reported below.
  const std::uint64_t read_back_plain = sink.bytes_read_back.load() - read_before_up;
  line("up", object.size(), tovel_up, curl_up);
  std::printf("      time ratio tovel/curl per round %s\n", up_ratios.text().c_str());
  if (sink.chunk_mismatches.load() != 0) std::fprintf(stderr, "the sink saw %d bad chunks\n", sink.chunk_mismatches.load());
  if (read_back_plain != 0) std::fprintf(stderr, "the upload without restart read %lu bytes back\n",
                                         static_cast<unsigned long>(read_back_plain));

  // Restart, upload: all but the last chunk, then a fresh application
  // resumes and sends the last one; the finished object is read back.
  const std::size_t last = ((object.size() - 1) / kChunk) * kChunk;
  auto created2 = cloud_upload_create(*app, up);
  std::string url2 = (*created2)["url"];
  if (!send_chunks(*app, url2, 0, last)) return 1;
  auto restarted = signed_in_app(sink.url(), runtime);
  // Starts after the sign-in, so the time covers asking for the offset and sending the last chunk
  // with whatever that sets off.
  auto t0 = Clock::now();
  if (auto off = cloud_upload_offset(*restarted, up, url2); !off) {
    std::fprintf(stderr, "resume failed: %s\n", off.error().message.c_str());
    return 1;
  }
  if (!send_chunks(*restarted, url2, last, object.size())) return 1;
  const double resumed_up = seconds_since(t0);
  // The same last chunk with the running hash kept.
  auto created3 = cloud_upload_create(*app, up);
  std::string url3 = (*created3)["url"];
  if (!send_chunks(*app, url3, 0, last)) return 1;
  // The counterpart to the resumed upload: the same application sent all the earlier chunks, and
  // only the last is timed.
  t0 = Clock::now();
  if (!send_chunks(*app, url3, last, object.size())) return 1;
  const double kept_up = seconds_since(t0);
  // Both earlier readings are subtracted, so the MB figure holds only what was read back since the
  // up rounds ended.
  std::printf("restart, up:   last chunk %.3f s after a restart (read back %.0f MB) vs %.3f s with the running hash\n",
              resumed_up, static_cast<double>(sink.bytes_read_back.load() - read_before_up - read_back_plain) / 1e6, kept_up);

  // Restart, down: a partial file of all but the last range is hashed again.
  fs::remove(got->get<std::string>());
  {
    // Written where the downloader keeps the partial file for this hash. The block closes the
    // stream, so the bytes have left its buffer before the download starts.
    std::ofstream part(download_part_path(hash), std::ios::binary | std::ios::trunc);
    // The min keeps the unsigned subtraction from wrapping: an object smaller than one range
    // leaves an empty partial file. With 8 MiB ranges a 512 MiB object keeps 504 MiB.
    const std::size_t keep = object.size() - std::min<std::size_t>(object.size(), kDownloadRangeBytes);
    part.write(object.data(), static_cast<std::streamsize>(keep));
  }
  auto restarted_down = signed_in_app(sink.url(), runtime);
  t0 = Clock::now();
  auto resumed = cloud_download_to_file(*restarted_down, dl, nullptr);
  const double resumed_down = seconds_since(t0);
  if (!resumed) {
    std::fprintf(stderr, "resumed download failed: %s\n", resumed.error().message.c_str());
    return 1;
  }
  std::printf("restart, down: %.3f s to re-hash %.0f MB kept on disk and fetch the last range\n", resumed_down,
              static_cast<double>(object.size() - std::min<std::size_t>(object.size(), kDownloadRangeBytes)) / 1e6);
  fs::remove_all(dir);
  // _exit flushes no stdio, so this must come first. It also runs no destructors, so the sink's
  // detached threads never see the Sink destroyed under them.
  std::fflush(stdout);
  ::_exit(0);
}
