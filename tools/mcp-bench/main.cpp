// tovel-mcp-bench: tools/list latency (p50, p99) and requests per second at
// 1 and 100 concurrent keep-alive clients, against the App MCP endpoint (warm
// session gate, loopback team server) and, in the same run, against the
// protocol SDK's stateless Streamable HTTP server with the same eight tool
// descriptors, both on 127.0.0.1; then the ratio. Each client count runs in
// interleaved rounds (ours, then the SDK's; 3 rounds, 1 in the smoke run),
// each round printed, and the rounds' ratios given by minimum and median.
//
//   tovel-mcp-bench [--seconds N] [--clients 1,100] [--rounds N]
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>
#include <thread>
#include <vector>

#include "agent_mcp/agent_state.h"
#include "agent_mcp/agent_tools.h"
#include "agent_mcp/lifecycle.h"
#include "http_server.h"
#include "round_ratios.h"
#include "sessions/sessions.h"
#include "tovel/core/log.h"

namespace {

using namespace tovel;
namespace http = boost::beast::http;
using tcp = boost::asio::ip::tcp;

class NullSink : public EventSink {
 public:
  void emit(const std::string&, const Json&) override {}
  void channel_send(std::uint32_t, const Json&) override {}
};

// Runs each job at once on the thread that posts it, since the bench has no main loop to hand it
// to.
class InlineMain : public MainThread {
 public:
  void post(std::function<void()> job) override { job(); }
};

struct Target {
  std::string name;
  std::uint16_t port = 0;
  std::string token;  // empty: no Authorization header
};

// Latencies are in microseconds; errors counts clients that gave up, not failed requests in a row,
// because a client stops at its first failure.
struct Result {
  double p50_us = 0, p99_us = 0, rps = 0;
  std::size_t errors = 0;
};

const std::string kBody = R"({"jsonrpc":"2.0","id":1,"method":"tools/list","params":{}})";

// One client: its own keep-alive connection, requests back to back.
void client_loop(const Target& t, std::chrono::steady_clock::time_point until, std::vector<double>& lat,
                 std::size_t& errors) {
  // Only blocking calls are used below, so the context is never run.
  boost::asio::io_context io;
  boost::beast::tcp_stream s(io);
  boost::system::error_code ec;
  s.connect(tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"), t.port), ec);
  if (ec) {
    ++errors;
    return;
  }
  http::request<http::string_body> req{http::verb::post, "/mcp", 11};
  req.set(http::field::host, "127.0.0.1");
  req.set(http::field::content_type, "application/json");
  req.set(http::field::accept, "application/json, text/event-stream");
  if (!t.token.empty()) req.set(http::field::authorization, "Bearer " + t.token);
  req.body() = kBody;
  // Sets Content-Length from the body, so it must follow the body assignment. The finished request
  // is then sent unchanged on every pass.
  req.prepare_payload();
  // Lives across requests because a read may take in more bytes than one response needs; the
  // response object, by contrast, must be fresh for each read.
  boost::beast::flat_buffer buf;
  while (std::chrono::steady_clock::now() < until) {
    auto t0 = std::chrono::steady_clock::now();
    http::write(s, req, ec);
    http::response<http::string_body> res;
    if (!ec) http::read(s, buf, res, ec);
    // A failed exchange or any status but 200 ends this client without recording a latency, while
    // the other clients carry on under a lighter load.
    if (ec || res.result_int() != 200) {
      ++errors;
      return;
    }
    lat.push_back(std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - t0).count());
  }
}

Result measure(const Target& t, int clients, double seconds) {
  // Warm-up: a short run whose numbers are dropped.
  for (int pass = 0; pass < 2; ++pass) {
    // With 5 seconds asked for the warm-up lasts 1 second, with 2 it lasts half a second.
    double secs = pass == 0 ? std::min(1.0, seconds / 4) : seconds;
    auto until = std::chrono::steady_clock::now() + std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                                                         std::chrono::duration<double>(secs));
    // Each thread writes only to its own slot, so no lock is needed. The outer vectors are sized
    // here and must not grow while threads hold references into them.
    std::vector<std::vector<double>> lat(clients);
    std::vector<std::size_t> errors(clients, 0);
    std::vector<std::thread> threads;
    auto start = std::chrono::steady_clock::now();
    // The index is captured by value because the loop changes it; the rest may be captured by
    // reference since the threads are joined before it goes out of scope.
    for (int i = 0; i < clients; ++i) threads.emplace_back([&, i] { client_loop(t, until, lat[i], errors[i]); });
    for (auto& th : threads) th.join();
    // Requests in flight at the deadline are still finished and counted, so the rate is divided by
    // the time really taken, not by the time asked for.
    double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    if (pass == 0) continue;
    std::vector<double> all;
    Result r;
    for (int i = 0; i < clients; ++i) {
      all.insert(all.end(), lat[i].begin(), lat[i].end());
      r.errors += errors[i];
    }
    // When no request succeeded the figures stay zero and only the error count has meaning; the
    // percentile indexing below needs at least one sample.
    if (all.empty()) return r;
    std::sort(all.begin(), all.end());
    r.p50_us = all[all.size() / 2];
    // With 200 sorted samples p50 is element 100 and p99 element 198. With 100 samples or fewer
    // p99 is simply the slowest request.
    r.p99_us = all[std::min(all.size() - 1, all.size() * 99 / 100)];
    r.rps = static_cast<double>(all.size()) / elapsed;
    return r;
  }
  return {};
}

// The SDK server as a child; its port is its first line of output.
struct SdkServer {
  pid_t pid = -1;
  int stdin_fd = -1;
  std::uint16_t port = 0;
  explicit SdkServer(const std::string& tools_file) {
    int in[2], out[2];
    // Leaves pid at -1 and port at 0, which the caller reads as a server that did not start.
    if (pipe(in) != 0 || pipe(out) != 0) return;
    pid = fork();
    if (pid == 0) {
      dup2(in[0], 0);
      dup2(out[1], 1);
      close(in[1]);
      close(out[0]);
      std::string script = std::string(TOVEL_MCP_PEER_DIR) + "/stateless-server.mjs";
      execlp("node", "node", script.c_str(), tools_file.c_str(), nullptr);
      // Reached only if node could not be executed. _exit keeps the child from running the
      // parent's exit handlers or flushing its copied stdio buffers.
      _exit(127);
    }
    close(in[0]);
    // The parent must drop its copy of the write end, or the read below would never see end of
    // file if the child dies before printing its port.
    close(out[1]);
    stdin_fd = in[1];
    std::string line;
    char c = 0;
    while (read(out[0], &c, 1) == 1 && c != '\n') line.push_back(c);
    close(out[0]);
    // Empty or non-numeric output turns into 0, the mark of a failed start.
    port = static_cast<std::uint16_t>(std::atoi(line.c_str()));
  }
  ~SdkServer() {
    if (stdin_fd >= 0) close(stdin_fd);
    // The guard matters: kill with a pid of -1 would signal every process the user may signal.
    // After SIGTERM the wait reaps the child, so it does not remain as a zombie.
    if (pid > 0) {
      kill(pid, SIGTERM);
      waitpid(pid, nullptr, 0);
    }
  }
};

}  // namespace

int main(int argc, char** argv) {
  double seconds = 5;
  std::vector<int> counts = {1, 100};
  int rounds = tovel::bench::default_rounds(3);
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--seconds") == 0 && i + 1 < argc) {
      seconds = std::atof(argv[++i]);
    } else if (std::strcmp(argv[i], "--rounds") == 0 && i + 1 < argc) {
      rounds = std::max(1, std::atoi(argv[++i]));
    } else if (std::strcmp(argv[i], "--clients") == 0 && i + 1 < argc) {
      // The given list replaces the default: "1,10" leaves exactly those two client counts.
      counts.clear();
      std::stringstream ss(argv[++i]);
      for (std::string n; std::getline(ss, n, ',');) counts.push_back(std::atoi(n.c_str()));
    } else {
      std::fprintf(stderr, "usage: tovel-mcp-bench [--seconds N] [--clients 1,100] [--rounds N]\n");
      return 2;
    }
  }
  // Writing to a peer that has closed its end then returns an error instead of ending the process.
  signal(SIGPIPE, SIG_IGN);
  char tmpl[] = "/tmp/tovel-mcp-bench-XXXXXX";
  if (::mkdtemp(tmpl) == nullptr) {
    std::perror("tovel-mcp-bench: a working folder in /tmp");
    return 1;
  }
  std::filesystem::path root = tmpl;
  // Set before logging and the app start, so that whatever looks up the data folder from here on
  // finds the temporary one.
  setenv("TOVEL_DATA_DIR", (root / "data").c_str(), 1);
  init_logging();

  // Stands in for the team server: it knows one user at /v1/me and answers 404 to anything else.
  testing_support::TestHttpServer team([](const testing_support::TestRequest& req) {
    if (req.target() == "/v1/me") {
      return testing_support::TestHttpServer::reply(200, R"({"id":"bench","displayName":"Bench"})", "application/json");
    }
    return testing_support::TestHttpServer::reply(404, "");
  });

  auto state = std::make_shared<AppState>();
  state->core = std::make_shared<AppCore>();
  App app(state, std::make_shared<NullSink>(), std::make_shared<InlineMain>(), std::make_shared<Runtime>());
  app.manage<McpState>(std::make_shared<McpState>(false));
  set_server_session(app, team.url(""), "bench-token-0001");
  agent_mcp_set_enabled(app, true);
  Target ours{"tovel", 0, ""};
  // Waits up to 10 seconds (500 tries of 20 ms) for the endpoint to come up. Port 0 means not yet
  // running; port and token are copied together under running_mu.
  for (int i = 0; i < 500 && ours.port == 0; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    auto st = mcp_state(app);
    std::lock_guard lock(st->running_mu);
    if (st->running) ours = Target{"tovel", st->running->port, st->running->token};
  }
  if (ours.port == 0) {
    std::fprintf(stderr, "tovel-mcp-bench: the endpoint did not start\n");
    return 1;
  }

  std::filesystem::path tools_file = root / "tools.json";
  // The temporary stream is flushed and closed at the end of this statement, so the file is
  // complete before the child is started with its path.
  std::ofstream(tools_file) << tool_catalogue().dump();
  SdkServer sdk(tools_file.string());
  if (sdk.port == 0) {
    std::fprintf(stderr, "tovel-mcp-bench: the SDK server did not start (run scripts/setup)\n");
    return 1;
  }
  Target theirs{"sdk-stateless", sdk.port, ""};

  std::printf("tools/list over keep-alive HTTP/1.1 on 127.0.0.1, %.1f s per run\n", seconds);
  std::printf("%-14s %8s %12s %12s %12s %8s\n", "server", "clients", "p50 (us)", "p99 (us)", "req/s", "errors");
  for (int c : counts) {
    tovel::bench::RoundRatios p50, p99, rps;
    for (int round = 0; round < rounds; ++round) {
      // The two servers are measured one after the other, never at once, so neither takes
      // processor time from the other's requests.
      Result a = measure(ours, c, seconds);
      Result b = measure(theirs, c, seconds);
      std::printf("%-14s %8d %12.1f %12.1f %12.0f %8zu\n", "tovel", c, a.p50_us, a.p99_us, a.rps, a.errors);
      std::printf("%-14s %8d %12.1f %12.1f %12.0f %8zu\n", "sdk-stateless", c, b.p50_us, b.p99_us, b.rps, b.errors);
      // The arguments are swapped between latency and rate so that above 1 means ours is faster in
      // each column: 200 us against our 100 us gives 2, as does 2000 req/s of ours against 1000.
      p50.add(b.p50_us, a.p50_us);
      p99.add(b.p99_us, a.p99_us);
      rps.add(a.rps, b.rps);
    }
    if (!p50.empty() && !rps.empty()) {
      std::printf("%-14s %8d %11.2fx %11.2fx %11.2fx   (median of %d rounds)\n", "ratio sdk/ours", c, p50.median(),
                  p99.median(), rps.median(), rounds);
      std::printf("%-14s %8d   p50 %s; p99 %s; req/s %s\n", "per round", c, p50.text().c_str(), p99.text().c_str(),
                  rps.text().c_str());
    }
  }
  std::printf("ratio: latency columns are sdk/ours, req/s is ours/sdk (above 1: ours is faster)\n");
  // _exit below does not flush stdio, so without this call results sent to a pipe or a file could
  // be lost.
  std::fflush(stdout);
  app_mcp_stop(app, "benchmark over");
  std::error_code ec;
  // The error_code form keeps a failed clean-up from throwing after the results are out.
  std::filesystem::remove_all(root, ec);
  ::_exit(0);
}
