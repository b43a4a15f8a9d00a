// tovel-deploy-bench: uploads an image of 1 GiB (or --mib N) to a loopback
// sshd through the install's upload path (256 KiB chunks into ssh's stdin,
// "$D load" on the host), then sends the same file in one run of
// `ssh … 'cat >/dev/null' < file`, and prints both rates, their ratio (goal
// at least 0.9) and the peak memory of this process and of its children.
// The two run in interleaved rounds (--rounds N, 3 unless given, 1 in the
// smoke run): the rates are the best round's, and the rounds' ratios are
// given by their minimum and median.
#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <random>

#include "deploy_frame.h"
#include "deploy_key.h"
#include "fake_ssh_host.h"
#include "server_changes.h"
#include "round_ratios.h"
#include "ssh_runner.h"
#include "tovel/core/log.h"

namespace {

namespace fs = std::filesystem;
using namespace tovel;

class NullSink : public EventSink {
 public:
  void emit(const std::string&, const Json&) override {}
  void channel_send(std::uint32_t, const Json&) override {}
};
class InlineMain : public MainThread {
 public:
  void post(std::function<void()> job) override { job(); }
};

double seconds_since(std::chrono::steady_clock::time_point t) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t).count();
}

}  // namespace

int main(int argc, char** argv) {
  std::uint64_t mib = 1024;
  int rounds = tovel::bench::default_rounds(3);
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--mib") == 0 && i + 1 < argc) {
      mib = std::strtoull(argv[++i], nullptr, 10);
    } else if (std::strcmp(argv[i], "--rounds") == 0 && i + 1 < argc) {
      rounds = std::max(1, std::atoi(argv[++i]));
    } else {
      std::fprintf(stderr, "usage: tovel-deploy-bench [--mib N] [--rounds N]\n");
      return 2;
    }
  }
  std::random_device rd;
  const fs::path root = fs::temp_directory_path() / ("tovel-deploy-bench-" + std::to_string(rd()));
  fs::create_directories(root / "data");
  setenv("TOVEL_DATA_DIR", (root / "data").c_str(), 1);
  auto cleanup = [&] {
    std::error_code ec;
    fs::remove_all(root, ec);
  };

  testing_support::FakeHost host(root);
  if (!host.skip_reason.empty()) {
    std::fprintf(stderr, "tovel-deploy-bench: %s\n", host.skip_reason.c_str());
    cleanup();
    return 1;
  }
  auto pub = deploy::create_deploy_key();
  if (!pub) {
    std::fprintf(stderr, "tovel-deploy-bench: %s\n", pub.error().message.c_str());
    cleanup();
    return 1;
  }
  if (auto err = host.start(*pub); !err.empty()) {
    std::fprintf(stderr, "tovel-deploy-bench: %s\n", err.c_str());
    cleanup();
    return 1;
  }
  testing_support::host_files::write_text(host.state / "load-tag", "bench");

  // The image: random bytes (not a sparse file), written once.
  const fs::path image = root / "image.tar";
  {
    int fd = ::open(image.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    std::vector<char> block(1 << 20);
    std::mt19937_64 gen(7);
    for (auto& c : block) c = static_cast<char>(gen());
    for (std::uint64_t i = 0; i < mib; ++i) {
      block[0] = static_cast<char>(i);
      if (::write(fd, block.data(), block.size()) != static_cast<ssize_t>(block.size())) {
        std::perror("write");
        return 1;
      }
    }
    ::close(fd);
  }

  auto state = std::make_shared<AppState>();
  state->core = std::make_shared<AppCore>();
  App app(state, std::make_shared<NullSink>(), std::make_shared<InlineMain>(), std::make_shared<Runtime>(1, 1));
  deploy::DeployTarget target{"srv-bench", "Bench", "127.0.0.1", static_cast<std::uint16_t>(host.port), host.user,
                              "http://127.0.0.1:1", (root / "proj").string()};
  auto conn = deploy::deploy_connection(target);
  if (!conn) {
    std::fprintf(stderr, "tovel-deploy-bench: %s\n", conn.error().message.c_str());
    return 1;
  }
  deploy::JobContext ctx{app, target, *conn};

  std::string cmd = "ssh";
  auto args = deploy::ssh_args(*conn, "");
  args.back() = "cat >/dev/null";
  for (auto& a : args) cmd += " " + deploy::shell_quote(a);
  cmd += " < " + deploy::shell_quote(image.string());
  tovel::bench::RoundRatios ratios;
  double upload_s = 1e300, plain_s = 1e300;
  rusage self{};
  for (int round = 0; round < rounds; ++round) {
    auto t0 = std::chrono::steady_clock::now();
    auto up = deploy::upload_image(ctx, deploy::PickedImage{image.string(), "bench"});
    const double u = seconds_since(t0);
    if (!up) {
      std::fprintf(stderr, "tovel-deploy-bench: upload failed: %s\n", up.error().message.c_str());
      host.stop();
      cleanup();
      return 1;
    }
    ::getrusage(RUSAGE_SELF, &self);
    auto t1 = std::chrono::steady_clock::now();
    int rc = std::system(cmd.c_str());
    const double p = seconds_since(t1);
    if (rc != 0) {
      std::fprintf(stderr, "tovel-deploy-bench: the plain ssh run failed\n");
      host.stop();
      cleanup();
      return 1;
    }
    upload_s = std::min(upload_s, u);
    plain_s = std::min(plain_s, p);
    ratios.add(p, u);  // a rate ratio: above 1, the upload path is faster
  }
  rusage children{};
  ::getrusage(RUSAGE_CHILDREN, &children);
  host.stop();
  cleanup();
  const double bytes = static_cast<double>(mib) * 1024 * 1024;
  std::printf("image                  %llu MiB\n", static_cast<unsigned long long>(mib));
  std::printf("upload path            %.2f s  %.1f MiB/s\n", upload_s, bytes / upload_s / 1048576);
  std::printf("ssh 'cat >/dev/null'   %.2f s  %.1f MiB/s\n", plain_s, bytes / plain_s / 1048576);
  std::printf("ratio                  %.2f (goal >= 0.90), per round %s\n", plain_s / upload_s, ratios.text().c_str());
  std::printf("peak memory            %ld KiB (this process), %ld KiB (largest child)\n", self.ru_maxrss,
              children.ru_maxrss);
  return 0;
}
