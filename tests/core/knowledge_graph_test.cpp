/*
 * Checks the builder that turns a list of files into graph nodes and edges, along with the name,
 * path and position rules beside it. A test fills Doc records, build() wraps them in pointer views
 * and passes on a mode string, and the test compares nodes, edges, note or JSON. Edges refer to
 * nodes by index, with files first in input order, so reordering the docs changes the expected
 * edges. For mentions, naive_mentions() finds the same edges by plain search, and a seeded random
 * test holds the builder to it.
 */
#include <gtest/gtest.h>

#include <charconv>
#include <random>
#include <set>

#include "tovel/core/knowledge_graph.h"
#include "tovel/core/text.h"
#include "tovel/core/unicode.h"

using namespace tovel::graph;
using tovel::Json;

namespace {

// Owns what the views point at.
struct Doc {
  // The tests fill this by position, so the order name, path, key, tags, chunks must stay.
  std::string name;
  std::optional<std::string> path, key;
  std::optional<std::vector<std::string>> tags;
  std::vector<std::string> chunks;
};

// The views hold pointers into docs, hence the reference parameter: a copy would die on return and
// leave them dangling.
std::vector<GraphDocument> views(const std::vector<Doc>& docs) {
  std::vector<GraphDocument> out;
  for (const auto& d : docs) {
    GraphDocument v;
    v.name = d.name;
    // An absent optional becomes null, which keeps "no path" apart from an empty path.
    v.source_path = d.path ? &*d.path : nullptr;
    v.source_key = d.key ? &*d.key : nullptr;
    v.tags = d.tags ? &*d.tags : nullptr;
    for (const auto& c : d.chunks) v.chunk_texts.push_back(c);
    out.push_back(std::move(v));
  }
  return out;
}

KnowledgeGraph build(const std::vector<Doc>& docs, const std::string& mode) {
  auto v = views(docs);
  return build_knowledge_graph(v, mode);
}


// The mentions rule searched key by key, as written.
std::vector<GraphEdge> naive_mentions(const std::vector<Doc>& docs) {
  // A list rather than a map, because two names may share a key ("roadmap" and "Roadmap") and both
  // files must be found. A name without a key can't be a target, but its text is still searched.
  std::vector<std::pair<std::string, std::uint32_t>> keys;
  for (std::uint32_t i = 0; i < docs.size(); ++i) {
    if (auto k = mention_key(docs[i].name)) keys.emplace_back(*k, i);
  }
  auto alnum_at = [](const std::u32string& t, std::size_t i) { return tovel::is_unicode_alphanumeric(t[i]); };
  std::vector<GraphEdge> out;
  std::set<std::pair<std::uint32_t, std::uint32_t>> seen;
  for (std::uint32_t i = 0; i < docs.size(); ++i) {
    std::string joined;
    // The newline keeps words of neighbouring chunks apart: "road" and "map" don't fuse into
    // "roadmap".
    for (std::size_t c = 0; c < docs[i].chunks.size(); ++c) joined += (c ? "\n" : "") + docs[i].chunks[c];
    // Decoding to code points lets the boundary test look at whole characters; in UTF-8, the byte
    // beside a match could be part of a letter.
    std::u32string text = tovel::utf8_to_u32(tovel::to_lower_full(joined));
    if (text.empty()) continue;
    for (const auto& [key8, node] : keys) {
      if (node == i) continue;
      std::u32string key = tovel::utf8_to_u32(key8);
      std::size_t from = 0;
      for (;;) {
        std::size_t at = text.find(key, from);
        if (at == std::u32string::npos) break;
        std::size_t end = at + key.size();
        // Both neighbours must be absent or non-alphanumeric, so "roadmap2" doesn't count as
        // "roadmap".
        bool ok = (at == 0 || !alnum_at(text, at - 1)) && (end == text.size() || !alnum_at(text, end));
        if (ok) {
          // The pair is stored smaller index first, so a mention in the other direction finds it
          // taken. The edge itself keeps the direction found first.
          auto p = std::minmax(i, node);
          if (seen.insert(p).second) out.push_back({i, node, true});
          break;
        }
        // Resuming at the end skips overlapping matches. With key "ab-ab" and text "xab-ab-ab",
        // the match at 1 fails on the "x", the search resumes at 6, and the valid match at 4 goes
        // unseen. The builder must agree.
        from = end;
      }
    }
  }
  return out;
}

}  // namespace

TEST(KnowledgeGraph, NameRulesAndPositions) {
  EXPECT_EQ(split_name_ext("Plan.MD"), std::make_pair(std::string("Plan"), std::string("md")));
  EXPECT_EQ(split_name_ext("archive.tar.gz"), std::make_pair(std::string("archive.tar"), std::string("gz")));
  EXPECT_EQ(split_name_ext(".profile").second, "");
  // Not every ending counts as an extension: here "markdown" stays in the name, and so does
  // "backup" below.
  EXPECT_EQ(split_name_ext("notes.markdown"), std::make_pair(std::string("notes.markdown"), std::string("")));
  EXPECT_EQ(split_name_ext("notes."), std::make_pair(std::string("notes"), std::string("")));
  EXPECT_EQ(split_name_ext("Budget 2024.xlsx.backup").first, "Budget 2024.xlsx.backup");
  auto [x, y] = graph_position("abc");
  EXPECT_NEAR(x, 0.366434, 1e-6);
  EXPECT_NEAR(y, 0.097240, 1e-6);
  auto [ex, ey] = graph_position("");
  EXPECT_NEAR(ex, 0.195320, 1e-6);
  EXPECT_NEAR(ey, 0.513567, 1e-6);
  // ".." removes "Notes", the leading slash goes and letters are lowered. In the next case a ".."
  // with nothing before it is dropped.
  EXPECT_EQ(normalize_link_path("/data/Notes/../Plan.md"), "data/plan.md");
  EXPECT_EQ(normalize_link_path("..\\a\\.\\B"), "a/b");
  EXPECT_EQ(link_target_stem("dir\\Sub/Plan.md"), "Plan");
  EXPECT_FALSE(mention_key("API.md"));
  EXPECT_EQ(mention_key(" Straße .md").value(), "straße");
}

TEST(KnowledgeGraph, EmptyAndTruncated) {
  Json empty = to_json(build({}, "links"));
  EXPECT_EQ(empty.dump(), R"({"nodes":[],"edges":[]})");

  std::vector<Doc> many;
  // All the files share one source path, so they form a single folder.
  for (int i = 0; i < 601; ++i) many.push_back({"n" + std::to_string(i) + ".md", "/f/ring/n.md", {}, {}, {}});
  auto g = build(many, "folders");
  EXPECT_EQ(g.nodes.size(), 600u);
  EXPECT_EQ(g.truncatedFrom.value(), 601u);
  EXPECT_EQ(g.note.value(), "Showing the first 600 of 601 files. \xC2\xB7 1 large folder shown as a ring.");
  // A ring has as many edges as nodes; joining every pair would take 600 * 599 / 2 = 179700.
  EXPECT_EQ(g.edges.size(), 600u);
}

TEST(KnowledgeGraph, FileNodeFields) {
  std::vector<Doc> docs = {
      {"Plan.MD", "/data/Notes/Plan.md", {}, {}, {}},
      {"Plan.md", "Plan.md", {}, {}, {}},
      {"Policy", {}, "hr:policy-7", {}, {}},
      {"A", {}, "notes:abc", {}, {}},
      {"M", {}, "meeting:42", {}, {}},
      {"N", {}, "note:x7", std::vector<std::string>{"Work", "Home"}, {}},
      {"Q", {}, "note:q", {}, {}},
      {"Imported.pdf", {}, {}, {}, {}},
  };
  Json j = to_json(build(docs, "links"));
  const Json& n = j["nodes"];
  EXPECT_EQ(n[0]["name"], "Plan");
  EXPECT_EQ(n[0]["ext"], "md");
  EXPECT_EQ(n[0]["colorKey"], "Notes");
  EXPECT_EQ(n[0]["folderName"], "Notes");
  EXPECT_EQ(n[0]["path"], "/data/Notes/Plan.md");
  EXPECT_EQ(n[1]["folderName"], "imported");
  EXPECT_EQ(n[2]["folderName"], "hr");
  EXPECT_EQ(n[2]["path"], "tovel://hr/policy-7");
  EXPECT_EQ(n[3]["folderName"], "notes");
  EXPECT_EQ(n[3]["path"], "tovel://notes/abc");
  EXPECT_EQ(n[4]["folderName"], "meetings");
  EXPECT_EQ(n[4]["path"], "tovel://meeting/42");
  // The first tag sets the colour; the untagged note after it falls back to its own name.
  EXPECT_EQ(n[5]["colorKey"], "tag:Work");
  EXPECT_EQ(n[6]["colorKey"], "note:Q");
  EXPECT_EQ(n[7]["folderName"], "imported");
  EXPECT_FALSE(n[7].contains("path"));
  // Keys in order; positions as the shortest text of the 32-bit float.
  std::vector<std::string> keys;
  for (auto& [k, v] : n[0].items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"id", "kind", "name", "ext", "folderName", "colorKey", "tags", "x", "y",
                                            "path"}));
  auto [x, y] = graph_position("Plan.MD");
  char buf[32];
  auto r = std::to_chars(buf, buf + sizeof buf, x);
  std::string text = j.dump();
  // The comma pins the end of the number, so extra digits from printing a wider type would fail.
  EXPECT_NE(text.find("\"x\":" + std::string(buf, r.ptr) + ","), std::string::npos) << text;
  (void)y;
}

TEST(KnowledgeGraph, TagsAcrossLetterCase) {
  std::vector<Doc> docs = {{"a.md", {}, {}, std::vector<std::string>{" Design", "x"}, {}},
                           {"b.md", {}, {}, std::vector<std::string>{"design", " "}, {}}};
  auto g = build(docs, "tags");
  // Two files and two tags: the spellings of "design" merge, and the blank tag adds no node. The
  // label keeps the first spelling, trimmed.
  ASSERT_EQ(g.nodes.size(), 4u);
  EXPECT_EQ(g.nodes[2].kind, "tag");
  EXPECT_EQ(g.nodes[2].name, "# Design");
  EXPECT_EQ(g.nodes[2].colorKey, "tag:design");
  EXPECT_EQ(g.nodes[2].folderName, "tag");
  EXPECT_EQ(g.edges, (std::vector<GraphEdge>{{0, 2, false}, {0, 3, false}, {1, 2, false}}));
  EXPECT_EQ(build(docs, "Tags").nodes.size(), 2u);  // the links graph
}

TEST(KnowledgeGraph, FoldersPairsAndRings) {
  std::vector<Doc> docs;
  for (int i = 0; i < 6; ++i) docs.push_back({"s" + std::to_string(i), "/x/six/f.md", {}, {}, {}});
  // Six files are still joined pair by pair: 6 * 5 / 2 = 15.
  EXPECT_EQ(build(docs, "folders").edges.size(), 15u);
  EXPECT_FALSE(build(docs, "folders").note);
  for (int i = 0; i < 7; ++i) docs.push_back({"r" + std::to_string(i), "/x/ring/f.md", {}, {}, {}});
  auto g = build(docs, "folders");
  // The 15 pairs plus a ring of 7; seven files joined in pairs would add 21.
  EXPECT_EQ(g.edges.size(), 22u);
  EXPECT_EQ(g.note.value(), "1 large folder shown as a ring.");
  EXPECT_EQ(g.edges[0], (GraphEdge{6, 7, false}));  // "ring" sorts before "six"
  EXPECT_EQ(g.edges[6], (GraphEdge{12, 6, false}));  // the ring closes
  for (int i = 0; i < 7; ++i) docs.push_back({"t" + std::to_string(i), "/x/third/f.md", {}, {}, {}});
  EXPECT_EQ(build(docs, "folders").note.value(), "2 large folders shown as a ring.");
}

TEST(KnowledgeGraph, Mentions) {
  std::vector<Doc> docs = {
      {"Notes.md", {}, {}, {}, {"Please see the ROADMAP. And api and notes."}},
      {"Roadmap.md", {}, {}, {}, {"only roadmaps here, and roadmap2"}},
      {"API.md", {}, {}, {}, {"mentions notes"}},
      {"Empty.md", {}, {}, {}, {}},
  };
  auto g = build(docs, "mentions");
  // File 0 gets no edge for "api", which has no key, nor for its own name. File 1 holds its
  // neighbours' letters only inside longer words. File 2 has no key, yet its text still links to
  // file 0.
  EXPECT_EQ(g.edges, (std::vector<GraphEdge>{{0, 1, true}, {2, 0, true}}));
}

TEST(KnowledgeGraph, FastMentionsEqualTheNaiveRule) {
  // Keys that overlap, repeat, nest and sit next to letters, numbers and
  // non-ASCII text; the first occurrence enclosed by letters is passed over
  // whole, as a search from the start does.
  std::vector<std::string> names = {"ab-ab.md", "abab", "Straße", "aaaa", "aaaaa", "roadmap", "Road map", "Roadmap",
                                    "éclair", "x-ray", "ray tracing"};
  std::vector<std::string> words = {"ab", "-", "ab-ab", "abab", " ", "straße", "STRASSE", "aaaa", "a", "é", "éclair",
                                    "x-ray", "ray", "tracing", "roadmap", "road map", "1", ".", "\n", "Ä", "ß"};
  // The fixed seed and plain modulo draws give the same documents on each run, so a failing round
  // can be repeated.
  std::mt19937 rng(7);
  for (int round = 0; round < 200; ++round) {
    std::vector<Doc> docs;
    for (const auto& n : names) {
      Doc d{n, {}, {}, {}, {}};
      int parts = 1 + static_cast<int>(rng() % 3);
      for (int p = 0; p < parts; ++p) {
        std::string chunk;
        int len = static_cast<int>(rng() % 30);
        for (int w = 0; w < len; ++w) chunk += words[rng() % words.size()];
        d.chunks.push_back(chunk);
      }
      docs.push_back(std::move(d));
    }
    // Compares the order and direction of the edges too, not just the set.
    ASSERT_EQ(build(docs, "mentions").edges, naive_mentions(docs)) << "round " << round;
  }
}

TEST(KnowledgeGraph, Links) {
  std::vector<Doc> docs = {
      {"Idea.md", "/a/notes/Idea.md", {}, {},
       {"[[Roadmap|the plan]] and [[Roadmap#Goals]] [x](https://e.com) [m](MAILTO:x@y) [t](#top) "
        "[f](my file.md) [p](../Plan.md) [[Missing Thing]] [[ ]]"}},
      {"Roadmap.md", "/a/notes/Roadmap.md", {}, {}, {"back to [[idea]] and [[missing thing]] [[open"}},
      {"Plan.md", "/a/Plan.md", {}, {}, {"[[Other|x]]"}},
  };
  auto g = build(docs, "links");
  ASSERT_EQ(g.nodes.size(), 5u);
  EXPECT_EQ(g.nodes[3].kind, "ghost");
  EXPECT_EQ(g.nodes[3].name, "Missing Thing");
  EXPECT_EQ(g.nodes[3].colorKey, "ghost");
  EXPECT_EQ(g.nodes[4].name, "Other");
  // Wiki links come before Markdown links within a file, so the ghost (3) precedes Plan (2)
  // although the text has them the other way round. The repeated Roadmap link and the link back
  // from file 1 add no edge, and "missing thing" reuses the ghost despite its letter case.
  EXPECT_EQ(g.edges, (std::vector<GraphEdge>{{0, 1, true}, {0, 3, true}, {0, 2, true}, {1, 3, true}, {2, 4, true}}));
}
