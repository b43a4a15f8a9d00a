// tovel-knowledge-bench: how fast text is chunked and files are imported,
// beside the plain text extraction of standard tools on the same files, how
// the cost of a folder import grows with the folder (notes-only folders of
// 100, 1,000 and 10,000 notes against one `wc -m` over the same files), and
// how long the graph takes for a full-size build. Never run by the tests.
//
//   tovel-knowledge-bench [--dir DIR] [--markdown N] [--pdf N] [--notes N,N,...]
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <mutex>
#include <sstream>
#include <unordered_map>

#include "app.h"
#include "corpus.h"
#include "round_ratios.h"
#include "knowledge/knowledge_watch.h"
#include "tovel/core/chunker.h"
#include "tovel/core/ids.h"
#include "tovel/core/knowledge_graph.h"

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

double seconds_since(Clock::time_point t) { return std::chrono::duration<double>(Clock::now() - t).count(); }
double mb(std::uint64_t bytes) { return static_cast<double>(bytes) / 1e6; }

std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Notes the time of every knowledge announcement: each import makes one.
class TimingSink : public tovel::EventSink {
 public:
  void emit(const std::string&, const tovel::Json& payload) override {
    if (payload.value("type", "") != "storeChanged") return;
    std::lock_guard lock(mu);
    times.push_back(Clock::now());
  }
  void channel_send(std::uint32_t, const tovel::Json&) override {}
  std::mutex mu;
  std::vector<Clock::time_point> times;
};

class InlineMainThread : public tovel::MainThread {
 public:
  void post(std::function<void()> job) override { job(); }
};

double run_shell_seconds(const std::string& cmd) {
  auto t = Clock::now();
  FILE* p = ::popen(cmd.c_str(), "r");
  if (p) {
    char buf[256];
    while (std::fread(buf, 1, sizeof buf, p) > 0) {
    }
    ::pclose(p);
  }
  return seconds_since(t);
}

std::string quoted(const fs::path& p) { return "'" + p.string() + "'"; }

// One reconcile of a folder into a fresh data directory, as linking it does;
// the documents stored and the index written at the end.
struct FolderImport {
  double seconds = 0;
  std::size_t docs = 0;
  std::uint64_t index_bytes = 0;
};

FolderImport import_folder(const fs::path& folder_dir, const fs::path& data) {
  fs::remove_all(data);
  setenv("TOVEL_DATA_DIR", data.c_str(), 1);
  auto state = std::make_shared<tovel::AppState>();
  state->core = std::make_shared<tovel::AppCore>();
  state->core->knowledge = tovel::open_knowledge_store(tovel::knowledge_dir());
  tovel::App app(state, std::make_shared<TimingSink>(), std::make_shared<InlineMainThread>(),
                 std::make_shared<tovel::Runtime>(1, 1));
  tovel::WatchedFolder folder{tovel::new_uuid(), folder_dir.string(), {}};
  state->core->knowledge.folders.push_back(folder);
  auto start = Clock::now();
  tovel::reconcile_knowledge_folder(app, folder);
  FolderImport r;
  r.seconds = seconds_since(start);
  r.docs = state->core->knowledge.docs.size();
  std::error_code ec;
  r.index_bytes = fs::file_size(tovel::knowledge_dir() / "index.json", ec);
  return r;
}

// The peer: one `wc -m` over every file, counting characters as the chunker
// does (a UTF-8 locale), the file names handed over in a list.
double wc_seconds(const std::vector<tovel::bench::CorpusFile>& files, const fs::path& list) {
  {
    std::ofstream out(list, std::ios::binary | std::ios::trunc);
    for (const auto& f : files) {
      if (!f.pdf) out << f.path.string() << '\0';
    }
  }
  return run_shell_seconds("LC_ALL=C.UTF-8 wc -m --files0-from=" + quoted(list) + " >/dev/null");
}

}  // namespace

int main(int argc, char** argv) {
  fs::path dir;
  tovel::bench::CorpusShape shape;
  std::vector<std::size_t> note_counts = {100, 1000, 10000};
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "--dir" && i + 1 < argc) {
      dir = argv[++i];
    } else if (a == "--markdown" && i + 1 < argc) {
      shape.markdown_files = std::strtoul(argv[++i], nullptr, 10);
    } else if (a == "--pdf" && i + 1 < argc) {
      shape.pdf_files = std::strtoul(argv[++i], nullptr, 10);
    } else if (a == "--notes" && i + 1 < argc) {
      note_counts.clear();
      for (std::string_view list = argv[++i]; !list.empty();) {
        auto comma = list.find(',');
        note_counts.push_back(std::strtoul(std::string(list.substr(0, comma)).c_str(), nullptr, 10));
        list = comma == std::string_view::npos ? std::string_view() : list.substr(comma + 1);
      }
    } else {
      std::fprintf(stderr, "usage: tovel-knowledge-bench [--dir DIR] [--markdown N] [--pdf N] [--notes N,N,...]\n");
      return 2;
    }
  }
  bool own_dir = dir.empty();
  if (own_dir) {
    char tmpl[] = "/tmp/tovel-knowledge-bench-XXXXXX";
    if (::mkdtemp(tmpl) == nullptr) {
      std::perror("tovel-knowledge-bench: a working folder in /tmp");
      return 1;
    }
    dir = tmpl;
  }
  fs::remove_all(dir / "corpus");
  fs::remove_all(dir / "data");
  auto files = tovel::bench::write_corpus(dir / "corpus", shape);
  std::unordered_map<std::string, std::pair<std::uint64_t, bool>> info;  // path: size, pdf
  std::uint64_t md_bytes = 0, pdf_bytes = 0;
  for (const auto& f : files) {
    auto size = fs::file_size(f.path);
    info[f.path.string()] = {size, f.pdf};
    (f.pdf ? pdf_bytes : md_bytes) += size;
  }
  std::printf("corpus: %zu Markdown files (%.1f MB), %zu PDFs of %zu pages (%.1f MB) in %s\n", shape.markdown_files,
              mb(md_bytes), shape.pdf_files, shape.pdf_pages, mb(pdf_bytes), (dir / "corpus").c_str());

  // The chunker alone, on text in memory.
  {
    std::vector<std::string> texts;
    for (const auto& f : files) {
      if (!f.pdf) texts.push_back(slurp(f.path));
    }
    std::size_t chunks = 0;
    auto t = Clock::now();
    for (const auto& s : texts) chunks += tovel::chunker::chunk_markdown(s).chunks.size();
    double md_s = seconds_since(t);
    std::string plain = tovel::bench::corpus_prose(64u << 20, 9);
    t = Clock::now();
    chunks += tovel::chunker::chunk_normalized(plain).size();
    double plain_s = seconds_since(t);
    std::printf("chunker in memory: Markdown %.1f MB/s, plain text %.1f MB/s (%zu chunks)\n", mb(md_bytes) / md_s,
                mb(plain.size()) / plain_s, chunks);
  }

  // One reconcile of the whole folder, as linking it does.
  setenv("TOVEL_DATA_DIR", (dir / "data").c_str(), 1);
  auto sink = std::make_shared<TimingSink>();
  auto state = std::make_shared<tovel::AppState>();
  state->core = std::make_shared<tovel::AppCore>();
  state->core->knowledge = tovel::open_knowledge_store(tovel::knowledge_dir());
  tovel::App app(state, sink, std::make_shared<InlineMainThread>(), std::make_shared<tovel::Runtime>(1, 1));
  tovel::WatchedFolder folder{tovel::new_uuid(), (dir / "corpus").string(), {}};
  state->core->knowledge.folders.push_back(folder);
  auto start = Clock::now();
  tovel::reconcile_knowledge_folder(app, folder);
  double total_s = seconds_since(start);
  const auto finished = Clock::now();
  std::vector<std::string> order;
  for (const auto& d : state->core->knowledge.docs) order.push_back(d.sourcePath.value_or(""));
  const std::size_t n = order.size();
  std::printf("import (reconcile of the whole folder): %zu files in %.2f s: %.1f MB/s, %.0f files/s\n", n, total_s,
              mb(md_bytes + pdf_bytes) / total_s, static_cast<double>(n) / total_s);
  if (n >= 100 && sink->times.size() >= n) {
    std::uint64_t bytes = 0;
    for (std::size_t i = n - 100; i < n; ++i) bytes += info[order[i]].first;
    double s = std::chrono::duration<double>(sink->times[n - 1] - sink->times[n - 101 < n ? n - 101 : 0]).count();
    if (n == 100) s = std::chrono::duration<double>(sink->times[n - 1] - start).count();
    std::printf("import, last 100 files: %.1f MB/s, %.0f files/s (index of %.1f MB at the end)\n", mb(bytes) / s,
                100.0 / s, mb(fs::file_size(tovel::knowledge_dir() / "index.json")));
  }
  // Time per type from the gaps between announcements.
  double ours[2] = {0, 0};
  for (std::size_t i = 0; i < n && i < sink->times.size(); ++i) {
    auto from = i == 0 ? start : sink->times[i - 1];
    ours[info[order[i]].second ? 1 : 0] += std::chrono::duration<double>(sink->times[i] - from).count();
  }

  // What the pass spent after its last import: writing the index.
  if (n > 0 && sink->times.size() >= n) {
    std::printf("import: the index written at the end of the pass in %.0f ms\n",
                std::chrono::duration<double>(finished - sink->times[n - 1]).count() * 1000);
  }

  // The peers, on the same files: extraction and counting only; one `wc -m`
  // over all the notes, `pdftotext` once per PDF (it reads one file a run).
  double peer[2] = {wc_seconds(files, dir / "notes.list"), 0};
  for (const auto& f : files) {
    if (f.pdf) peer[1] += run_shell_seconds("pdftotext " + quoted(f.path) + " - | LC_ALL=C.UTF-8 wc -m");
  }
  const char* names[2] = {"Markdown", "PDF"};
  const char* peers[2] = {"wc -m over all notes", "pdftotext FILE - | wc -m"};
  const std::uint64_t bytes[2] = {md_bytes, pdf_bytes};
  for (int k = 0; k < 2; ++k) {
    if (bytes[k] == 0 || ours[k] == 0) continue;
    std::printf("import %s: %.1f MB/s; peer %s: %.1f MB/s; import takes %.2fx the peer's time (one pass)\n", names[k],
                mb(bytes[k]) / ours[k], peers[k], mb(bytes[k]) / peer[k], ours[k] / peer[k]);
  }

  // How a folder import grows: notes-only folders, the same first notes in
  // each. Best of three interleaved rounds (wc -m, then the import) below
  // 10,000 notes, one above; the rounds' ratios by minimum and median.
  double per_file_first = 0, per_file_last = 0;
  std::size_t first_n = 0, last_n = 0;
  for (std::size_t n_notes : note_counts) {
    tovel::bench::CorpusShape notes;
    notes.markdown_files = n_notes;
    notes.pdf_files = 0;
    const fs::path folder = dir / ("notes-" + std::to_string(n_notes));
    fs::remove_all(folder);
    auto note_files = tovel::bench::write_corpus(folder, notes);
    std::uint64_t bytes = 0;
    for (const auto& f : note_files) bytes += fs::file_size(f.path);
    const int rounds = n_notes < 10000 ? tovel::bench::default_rounds(3) : 1;
    FolderImport best;
    double peer_s = 0;
    tovel::bench::RoundRatios ratios;
    for (int r = 0; r < rounds; ++r) {
      double w = wc_seconds(note_files, dir / "notes.list");
      peer_s = r == 0 ? w : std::min(peer_s, w);
      FolderImport one = import_folder(folder, dir / "data-notes");
      if (r == 0 || one.seconds < best.seconds) best = one;
      ratios.add(one.seconds, w);
    }
    const double per_file_ms = best.seconds * 1000 / static_cast<double>(n_notes);
    std::printf("folder of %zu notes (%.1f MB): import %.3f s, %.3f ms a file, index %.1f MB; wc -m %.3f s; "
                "import takes %.2fx wc -m; per round %s\n",
                n_notes, mb(bytes), best.seconds, per_file_ms, mb(best.index_bytes), peer_s, best.seconds / peer_s,
                ratios.text().c_str());
    if (best.docs != n_notes) std::printf("  (only %zu of %zu notes stored)\n", best.docs, n_notes);
    if (first_n == 0) {
      first_n = n_notes;
      per_file_first = per_file_ms;
    }
    last_n = n_notes;
    per_file_last = per_file_ms;
    fs::remove_all(folder);
    fs::remove_all(dir / "data-notes");
  }
  if (last_n != first_n) {
    std::printf("per-file cost at %zu notes is %.2fx that at %zu notes\n", last_n, per_file_last / per_file_first,
                first_n);
  }

  // The graph at its limit: 600 documents of 100 KB.
  {
    std::vector<std::string> titles, texts, paths;
    std::vector<std::vector<std::string>> tags;
    for (int i = 0; i < 600; ++i) titles.push_back("Topic " + std::to_string(i) + " review");
    for (int i = 0; i < 600; ++i) {
      texts.push_back(tovel::bench::corpus_prose(100 * 1024, static_cast<unsigned>(500 + i), titles));
      paths.push_back("/bench/folder" + std::to_string(i % 40) + "/" + titles[i] + ".md");
      tags.push_back({"tag" + std::to_string(i % 17), "Tag" + std::to_string(i % 5)});
    }
    std::vector<tovel::graph::GraphDocument> views(600);
    for (int i = 0; i < 600; ++i) {
      auto& v = views[i];
      v.name = titles[i];
      v.source_path = &paths[i];
      v.tags = &tags[i];
      std::string_view t = texts[i];
      for (std::size_t at = 0; at < t.size(); at += 2000) v.chunk_texts.push_back(t.substr(at, 2000));
    }
    std::printf("graph, 600 documents of 100 KB:");
    for (const char* mode : {"links", "mentions", "tags", "folders"}) {
      auto t = Clock::now();
      auto g = tovel::graph::build_knowledge_graph(views, mode);
      std::printf(" %s %.0f ms (%zu edges);", mode, seconds_since(t) * 1000, g.edges.size());
    }
    std::printf("\n");
  }
  std::fflush(stdout);
  if (own_dir) fs::remove_all(dir);
  ::_exit(0);
}
