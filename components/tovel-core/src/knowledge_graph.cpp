/*
 * Turns a list of documents into a graph of nodes and edges and writes that graph as JSON.
 * build_knowledge_graph first adds one file node per document, so a document's index is also its
 * node id, and then runs the one pass that the mode selects. The passes share a Builder, which
 * hands out ids and drops repeated edges; the tag and link passes also add nodes of their own
 * after the file nodes. Positions are hashed from text, so the same name lands on the same spot in
 * each build.
 */
#include "tovel/core/knowledge_graph.h"

#include <array>
#include <charconv>
#include <cstdlib>
#include <deque>
#include <map>
#include <unordered_map>
#include <unordered_set>

#include "tovel/core/text.h"
#include "tovel/core/unicode.h"

namespace tovel::graph {

namespace {

std::string replace_backslashes(std::string_view s) {
  std::string out(s);
  for (auto& c : out) {
    if (c == '\\') c = '/';
  }
  return out;
}

bool contains_white_space(std::string_view s) {
  std::size_t i = 0;
  while (i < s.size()) {
    char32_t c;
    std::size_t n = decode_utf8_at(s, i, c);
    // Nothing could be decoded here; stepping one byte keeps the loop moving past malformed text.
    if (n == 0) {
      ++i;
      continue;
    }
    if (is_unicode_white_space(c)) return true;
    i += n;
  }
  return false;
}

std::size_t char_count(std::string_view s) {
  std::size_t n = 0;
  // Counts the bytes that are not UTF-8 continuation bytes (10xxxxxx), so a two-byte letter counts
  // once.
  for (char c : s) n += (static_cast<unsigned char>(c) & 0xC0) != 0x80;
  return n;
}

// The character that ends just before byte `i`, or none at the start.
std::optional<char32_t> char_before(std::string_view s, std::size_t i) {
  if (i == 0) return std::nullopt;
  std::size_t k = i - 1;
  while (k > 0 && (static_cast<unsigned char>(s[k]) & 0xC0) == 0x80) --k;
  char32_t c;
  // Malformed bytes read as U+FFFD, which is not alphanumeric and so counts as a word boundary.
  if (decode_utf8_at(s, k, c) == 0) return 0xFFFD;
  return c;
}

std::optional<char32_t> char_at(std::string_view s, std::size_t i) {
  if (i >= s.size()) return std::nullopt;
  char32_t c;
  if (decode_utf8_at(s, i, c) == 0) return 0xFFFD;
  return c;
}

// No character at all, at the start or end of the text, is a boundary too.
bool is_boundary(std::optional<char32_t> c) { return !c || !is_unicode_alphanumeric(*c); }

std::string joined_text(const GraphDocument& d) {
  std::string out;
  std::size_t total = 0;
  for (auto t : d.chunk_texts) total += t.size() + 1;
  out.reserve(total);
  for (std::size_t i = 0; i < d.chunk_texts.size(); ++i) {
    // The newline keeps the last word of one chunk from running into the first word of the next.
    if (i > 0) out.push_back('\n');
    out.append(d.chunk_texts[i]);
  }
  return out;
}

struct PairHash {
  std::size_t operator()(std::uint64_t v) const { return std::hash<std::uint64_t>{}(v); }
};

// Collects the graph while the passes run. A node's id is its index in `nodes`, so nodes must go
// in through add_node and must not be reordered or removed afterwards.
class Builder {
 public:
  std::vector<GraphNode> nodes;
  std::vector<GraphEdge> edges;
  std::vector<std::string> notes;

  void add_edge(std::uint32_t a, std::uint32_t b, bool directed) {
    if (a == b) return;
    // The smaller id goes in the high half, so 5 to 2 and 2 to 5 both give (2 << 32) | 5. A pair
    // therefore gets one edge, and the first one added decides its direction.
    std::uint64_t key = (static_cast<std::uint64_t>(std::min(a, b)) << 32) | std::max(a, b);
    if (!seen_.insert(key).second) return;
    edges.push_back({a, b, directed});
  }
  std::uint32_t add_node(GraphNode n) {
    n.id = static_cast<std::uint32_t>(nodes.size());
    nodes.push_back(std::move(n));
    return nodes.back().id;
  }

 private:
  std::unordered_set<std::uint64_t, PairHash> seen_;
};

// The source key takes precedence over the path. Its part before the first colon is the folder, or
// the whole key when it has no colon. Otherwise the folder is the directory that directly holds
// the file: "a/b/c.md" gives "b", while "c.md" and "/c.md" give "imported".
std::string folder_name_of(const GraphDocument& d) {
  if (d.source_key) {
    std::string_view key = *d.source_key;
    std::string_view prefix = key.substr(0, key.find(':'));
    if (prefix == "note" || prefix == "notes") return "notes";
    if (prefix == "todo" || prefix == "todos") return "todos";
    if (prefix == "meeting" || prefix == "meetings") return "meetings";
    return std::string(prefix);
  }
  if (d.source_path) {
    std::string p = replace_backslashes(*d.source_path);
    std::size_t last = p.rfind('/');
    if (last == std::string::npos) return "imported";
    // With the only slash at 0, last - 1 would wrap around and the search would find that same
    // slash again, making the file name itself the folder.
    std::size_t prev = last == 0 ? std::string::npos : p.rfind('/', last - 1);
    std::string seg = prev == std::string::npos ? p.substr(0, last) : p.substr(prev + 1, last - prev - 1);
    return seg.empty() ? "imported" : seg;
  }
  return "imported";
}

GraphNode file_node(const GraphDocument& d) {
  GraphNode n;
  n.kind = "file";
  auto [stem, ext] = split_name_ext(d.name);
  n.name = std::move(stem);
  n.ext = std::move(ext);
  n.folderName = folder_name_of(d);
  n.colorKey = n.folderName;
  // Only keys that start with "note:" get a colour of their own, from the first tag or else from
  // the note's name; other documents share their folder's colour.
  if (d.source_key && d.source_key->size() >= 5 && d.source_key->starts_with("note:")) {
    n.colorKey = d.tags && !d.tags->empty() ? "tag:" + d.tags->front() : "note:" + n.name;
  }
  if (d.tags) n.tags = *d.tags;
  if (d.source_path) {
    n.path = *d.source_path;
  } else if (d.source_key) {
    std::size_t colon = d.source_key->find(':');
    if (colon != std::string::npos) {
      // "meeting", "note" and "todo" open their own surfaces; every prefix
      // follows the same "tovel://{prefix}/{rest}" form.
      n.path = "tovel://" + d.source_key->substr(0, colon) + "/" + d.source_key->substr(colon + 1);
    }
  }
  // Hashed from the full name with its extension, not from the stem shown as the node's name.
  std::tie(n.x, n.y) = graph_position(d.name);
  return n;
}

void tags_mode(Builder& b, std::span<const GraphDocument> docs) {
  std::unordered_map<std::string, std::uint32_t> tag_nodes;
  for (std::size_t i = 0; i < docs.size(); ++i) {
    if (!docs[i].tags) continue;
    for (const auto& tag : *docs[i].tags) {
      // Tags are matched trimmed and in lower case, so "Work" and " work" share one node, which
      // shows the spelling met first. A document that lists both still gets one edge, because
      // add_edge drops the second.
      std::string key = to_lower_full(trim_unicode_ws(tag));
      if (key.empty()) continue;
      auto it = tag_nodes.find(key);
      if (it == tag_nodes.end()) {
        GraphNode n;
        n.kind = "tag";
        n.name = "#" + tag;
        n.folderName = "tag";
        n.colorKey = "tag:" + key;
        std::tie(n.x, n.y) = graph_position(key);
        it = tag_nodes.emplace(key, b.add_node(std::move(n))).first;
      }
      b.add_edge(static_cast<std::uint32_t>(i), it->second, false);
    }
  }
}

void folders_mode(Builder& b, std::size_t file_count) {
  // An ordered map, so the edges come out in the same folder order on each run.
  std::map<std::string, std::vector<std::uint32_t>> groups;
  for (std::size_t i = 0; i < file_count; ++i) {
    // A source key with nothing before its colon gives an empty folder name; such files are left
    // ungrouped.
    if (!b.nodes[i].folderName.empty()) groups[b.nodes[i].folderName].push_back(static_cast<std::uint32_t>(i));
  }
  std::size_t rings = 0;
  for (auto& [name, m] : groups) {
    const std::size_t n = m.size();
    if (n < 2) continue;
    // Up to six files are joined pairwise, at most 15 edges. A larger folder becomes a ring with
    // one edge per file: seven files give 7 edges instead of 21.
    if (n <= 6) {
      for (std::size_t i = 0; i < n; ++i) {
        for (std::size_t j = i + 1; j < n; ++j) b.add_edge(m[i], m[j], false);
      }
    } else {
      // The modulo joins the last file back to the first and closes the ring.
      for (std::size_t k = 0; k < n; ++k) b.add_edge(m[k], m[(k + 1) % n], false);
      ++rings;
    }
  }
  if (rings > 0) {
    b.notes.push_back(std::to_string(rings) + " large folder" + (rings == 1 ? "" : "s") + " shown as a ring.");
  }
}

// Every key searched in every text at once: an automaton over the keys'
// bytes. For each key the occurrences come in text order, and the first
// occurrence that a word boundary encloses decides, as a search from the
// start that skips past each enclosed-by-letters occurrence would find.
class KeyMatcher {
 public:
  explicit KeyMatcher(const std::vector<std::string>& keys) : keys_(keys) {
    next_.push_back(empty_row());
    out_.emplace_back();
    for (std::uint32_t k = 0; k < keys.size(); ++k) {
      std::uint32_t s = 0;
      for (unsigned char c : keys[k]) {
        // While the trie is built, 0 means "no child": the root is state 0 and is no state's
        // child.
        if (next_[s][c] == 0) {
          // The new state's number is the table size before its row is added, so this assignment
          // has to come before the push_back.
          next_[s][c] = static_cast<std::uint32_t>(next_.size());
          next_.push_back(empty_row());
          out_.emplace_back();
        }
        s = next_[s][c];
      }
      // A state holds a list because two documents can have the same key.
      out_[s].push_back(k);
    }
    // Breadth first: failure links, and the transitions completed into a
    // full automaton.
    std::vector<std::uint32_t> fail(next_.size(), 0);
    std::deque<std::uint32_t> queue;
    for (int c = 0; c < 256; ++c) {
      // Children of the root keep failure link 0. The root's missing transitions stay 0 as well,
      // so an unmatched byte remains at the root.
      if (std::uint32_t t = next_[0][c]; t != 0) queue.push_back(t);
    }
    while (!queue.empty()) {
      std::uint32_t s = queue.front();
      queue.pop_front();
      const auto& fo = out_[fail[s]];
      // The failure state is shallower, so it left the queue earlier and its list is already
      // complete. Copying it makes a state report each key that ends there: reaching the end of
      // "road map" also reports "map 1"-style shorter keys only if they are suffixes, as "plan" is
      // of "floorplan".
      out_[s].insert(out_[s].end(), fo.begin(), fo.end());
      for (int c = 0; c < 256; ++c) {
        std::uint32_t t = next_[s][c];
        if (t != 0) {
          // The row of fail[s] is already completed, so this single lookup gives the longest
          // proper suffix that is also a state. Breadth-first order is what makes that hold.
          fail[t] = next_[fail[s]][c];
          queue.push_back(t);
        } else {
          next_[s][c] = next_[fail[s]][c];
        }
      }
    }
  }

  // Indexes of the keys found in the text as whole words.
  std::vector<std::uint32_t> whole_words(std::string_view text, std::uint32_t skip_node,
                                         const std::vector<std::uint32_t>& key_node) {
    // The scratch vectors keep their capacity between calls, but their contents and the state
    // start afresh for each text, so no match spans two documents.
    found_.clear();
    resume_.assign(keys_.size(), 0);
    done_.assign(keys_.size(), 0);
    std::uint32_t s = 0;
    for (std::size_t i = 0; i < text.size(); ++i) {
      s = next_[s][static_cast<unsigned char>(text[i])];
      for (std::uint32_t k : out_[s]) {
        // A key already found needs no further checks, and a document's mention of its own name
        // does not count.
        if (done_[k] || key_node[k] == skip_node) continue;
        // `end` is one past the last byte of the occurrence, so char_at(text, end) reads the
        // character that follows it.
        std::size_t end = i + 1, start = end - keys_[k].size();
        if (start < resume_[k]) continue;  // inside an occurrence already passed over
        if (is_boundary(char_before(text, start)) && is_boundary(char_at(text, end))) {
          done_[k] = 1;
          found_.push_back(k);
        } else {
          // For the key "na na" in "bana na na", the occurrence at 2 follows a letter and is
          // refused, which sets resume to 7; the one at 5 overlaps it and is skipped.
          resume_[k] = end;
        }
      }
    }
    return found_;
  }

 private:
  static std::array<std::uint32_t, 256> empty_row() {
    std::array<std::uint32_t, 256> r;
    r.fill(0);
    return r;
  }
  // A reference, not a copy: the key list must outlive the matcher and stay unchanged.
  const std::vector<std::string>& keys_;
  std::vector<std::array<std::uint32_t, 256>> next_;
  std::vector<std::vector<std::uint32_t>> out_;
  std::vector<std::size_t> resume_;
  std::vector<char> done_;
  std::vector<std::uint32_t> found_;
};

void mentions_mode(Builder& b, std::span<const GraphDocument> docs) {
  std::vector<std::string> keys;
  // Maps a key's index to its node id. The two differ as soon as one document's name is too short
  // to give a key.
  std::vector<std::uint32_t> key_node;
  for (std::size_t i = 0; i < docs.size(); ++i) {
    if (auto k = mention_key(docs[i].name)) {
      keys.push_back(std::move(*k));
      key_node.push_back(static_cast<std::uint32_t>(i));
    }
  }
  if (keys.empty()) return;
  KeyMatcher matcher(keys);
  for (std::size_t i = 0; i < docs.size(); ++i) {
    // Lowered with the same function as the keys, since the matcher compares raw bytes.
    std::string text = to_lower_full(joined_text(docs[i]));
    if (text.empty()) continue;
    auto found = matcher.whole_words(text, static_cast<std::uint32_t>(i), key_node);
    // Matches arrive in text order; sorting puts the edges in document order. When two documents
    // mention each other, only the edge from the earlier one is kept.
    std::sort(found.begin(), found.end());
    for (std::uint32_t k : found) b.add_edge(static_cast<std::uint32_t>(i), key_node[k], true);
  }
}

std::vector<std::string> wiki_targets(std::string_view text) {
  std::vector<std::string> out;
  std::size_t pos = 0;
  for (;;) {
    std::size_t open = text.find("[[", pos);
    if (open == std::string_view::npos) break;
    std::size_t close = text.find("]]", open + 2);
    // With no "]]" left, no later "[[" can be closed either, so the scan ends.
    if (close == std::string_view::npos) break;
    std::string_view inner = text.substr(open + 2, close - open - 2);
    // Drops the label and the heading: "[[Plan#Goals|the plan]]" gives "Plan", and "[[#Goals]]"
    // gives nothing.
    inner = inner.substr(0, inner.find_first_of("|#"));
    inner = trim_unicode_ws(inner);
    if (!inner.empty()) out.emplace_back(inner);
    pos = close + 2;
  }
  return out;
}

std::vector<std::string> markdown_targets(std::string_view text) {
  std::vector<std::string> out;
  std::size_t pos = 0;
  for (;;) {
    std::size_t open = text.find("](", pos);
    if (open == std::string_view::npos) break;
    std::size_t close = text.find(')', open + 2);
    if (close == std::string_view::npos) break;
    // Moved on before the `continue` statements below; otherwise a skipped link would be found
    // again forever.
    pos = close + 1;
    std::string_view cand = trim_unicode_ws(text.substr(open + 2, close - open - 2));
    if (cand.empty() || contains_white_space(cand) || cand.front() == '#') continue;
    std::string lower = to_lower_full(cand);
    if (lower.starts_with("http://") || lower.starts_with("https://") || lower.starts_with("mailto:")) continue;
    // Drops the fragment, so "notes/plan.md#goals" becomes "notes/plan.md".
    cand = trim_unicode_ws(cand.substr(0, cand.find('#')));
    if (!cand.empty()) out.emplace_back(cand);
  }
  return out;
}

bool is_path_like(std::string_view target) {
  if (target.find('/') != std::string_view::npos || target.find('\\') != std::string_view::npos) return true;
  std::string lower = to_lower_full(target);
  return lower.ends_with(".md") || lower.ends_with(".markdown") || lower.ends_with(".txt");
}

// Resolves each link in three steps: by path when the target looks like one, then by file stem in
// any folder, and last as a ghost node standing for a document that was not found.
void links_mode(Builder& b, std::span<const GraphDocument> docs) {
  std::unordered_map<std::string, std::uint32_t> by_name, by_path, ghosts;
  for (std::size_t i = 0; i < docs.size(); ++i) {
    // Where documents share a stem or a normalized path, the later one replaces the earlier.
    by_name[to_lower_full(split_name_ext(docs[i].name).first)] = static_cast<std::uint32_t>(i);
    if (docs[i].source_path) by_path[normalize_link_path(*docs[i].source_path)] = static_cast<std::uint32_t>(i);
  }
  for (std::size_t i = 0; i < docs.size(); ++i) {
    const auto self = static_cast<std::uint32_t>(i);
    std::string text = joined_text(docs[i]);
    std::optional<std::string> folder;
    if (docs[i].source_path) {
      std::string p = replace_backslashes(*docs[i].source_path);
      if (std::size_t last = p.rfind('/'); last != std::string::npos) folder = p.substr(0, last);
    }
    std::vector<std::string> targets = wiki_targets(text);
    for (auto& t : markdown_targets(text)) targets.push_back(std::move(t));
    for (const auto& target : targets) {
      if (is_path_like(target)) {
        // Targets are taken relative to the linking file's folder: "../b.md" in "docs/a" is looked
        // up as "docs/b.md".
        std::string cand = folder ? *folder + "/" + target : target;
        if (auto it = by_path.find(normalize_link_path(cand)); it != by_path.end()) {
          b.add_edge(self, it->second, true);
          continue;
        }
      }
      // A path that matched nothing also arrives here, so "old/plan.md" can still reach a document
      // named "Plan.txt".
      std::string stem = link_target_stem(target);
      if (auto it = by_name.find(to_lower_full(stem)); it != by_name.end()) {
        b.add_edge(self, it->second, true);
        continue;
      }
      // A target that ends in a slash has an empty stem, so the whole target becomes the name.
      std::string ghost_name = stem.empty() ? target : stem;
      std::string key = to_lower_full(ghost_name);
      auto it = ghosts.find(key);
      if (it == ghosts.end()) {
        GraphNode n;
        n.kind = "ghost";
        n.name = ghost_name;
        n.colorKey = "ghost";
        std::tie(n.x, n.y) = graph_position(ghost_name);
        it = ghosts.emplace(key, b.add_node(std::move(n))).first;
      }
      b.add_edge(self, it->second, true);
    }
  }
}

// Widening a float directly would show its rounding: 0.1f would print as 0.10000000149011612
// instead of 0.1.
Json float_json(float v) {
  char buf[32];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  // The double nearest to the float's shortest text prints as that text.
  return Json(std::strtod(std::string(buf, r.ptr).c_str(), nullptr));
}

}  // namespace

// The 64-bit FNV-1a hash. Node positions derive from it, so any change here moves the nodes. The
// bytes must be unsigned, as a sign-extended char would flip the upper bits of `h`.
std::uint64_t fnv1a64(std::string_view bytes) {
  std::uint64_t h = 0xcbf29ce484222325ull;
  for (unsigned char c : bytes) {
    h ^= c;
    h *= 0x100000001b3ull;
  }
  return h;
}

// Splits at the last dot when at most four bytes follow it: "Report.PDF" gives "Report" and "pdf".
// A leading dot or a longer ending leaves the name whole, so ".env" and "plan.markdown" have no
// extension.
std::pair<std::string, std::string> split_name_ext(std::string_view name) {
  std::size_t dot = name.rfind('.');
  if (dot == std::string_view::npos || dot == 0 || name.size() - dot - 1 > 4) return {std::string(name), ""};
  return {std::string(name.substr(0, dot)), to_lower_full(name.substr(dot + 1))};
}

std::pair<float, float> graph_position(std::string_view text) {
  std::uint64_t h = fnv1a64(text);
  // The lowest 16 bits give x and the next 16 give y, each scaled into 0.08 to 0.92, which leaves
  // a margin around the unit square.
  float x = static_cast<float>(h & 0xFFFF) / 65535.0f * 0.84f + 0.08f;
  float y = static_cast<float>((h >> 16) & 0xFFFF) / 65535.0f * 0.84f + 0.08f;
  return {x, y};
}

std::optional<std::string> mention_key(std::string_view name) {
  std::string key = to_lower_full(trim_unicode_ws(split_name_ext(name).first));
  // Counted in characters after trimming: "Plan.md" gives the key "plan", while "API.md" has only
  // three and gives none.
  if (char_count(key) < 4) return std::nullopt;
  return key;
}

// Keeps the target's letter case, because a ghost node shows this name; links_mode lowers it for
// lookups.
std::string link_target_stem(std::string_view target) {
  std::string t = replace_backslashes(target);
  std::size_t slash = t.rfind('/');
  std::string last = slash == std::string::npos ? t : t.substr(slash + 1);
  return split_name_ext(last).first;
}

// Gives both sides of a path lookup one form: "A/./b//../C.md" becomes "a/c.md". A leading slash
// is lost, and a ".." with nothing before it is dropped, so "../x" becomes "x".
std::string normalize_link_path(std::string_view text) {
  std::string t = replace_backslashes(text);
  // These views point into `t`, which must stay unchanged until they are joined.
  std::vector<std::string_view> segs;
  std::string_view rest = t;
  for (;;) {
    std::size_t slash = rest.find('/');
    std::string_view seg = rest.substr(0, slash);
    if (seg == "..") {
      if (!segs.empty()) segs.pop_back();
    } else if (!seg.empty() && seg != ".") {
      segs.push_back(seg);
    }
    if (slash == std::string_view::npos) break;
    rest.remove_prefix(slash + 1);
  }
  std::string joined;
  for (std::size_t i = 0; i < segs.size(); ++i) {
    if (i > 0) joined.push_back('/');
    joined.append(segs[i]);
  }
  return to_lower_full(joined);
}

KnowledgeGraph build_knowledge_graph(std::span<const GraphDocument> docs, std::string_view mode) {
  KnowledgeGraph g;
  Builder b;
  if (docs.size() > kMaxGraphDocuments) {
    g.truncatedFrom = static_cast<std::uint32_t>(docs.size());
    b.notes.push_back("Showing the first " + std::to_string(kMaxGraphDocuments) + " of " +
                      std::to_string(docs.size()) + " files.");
    // Narrowed before any node is added, so links and mentions reach only the documents kept.
    docs = docs.first(kMaxGraphDocuments);
  }
  // Must run before the passes, which use a document's index as its node id.
  for (const auto& d : docs) b.add_node(file_node(d));
  if (mode == "mentions") {
    mentions_mode(b, docs);
  } else if (mode == "folders") {
    folders_mode(b, docs.size());
  } else if (mode == "tags") {
    tags_mode(b, docs);
  } else {
    // Any mode not named above, including an empty one, gives the link graph.
    links_mode(b, docs);
  }
  g.nodes = std::move(b.nodes);
  g.edges = std::move(b.edges);
  if (!b.notes.empty()) {
    std::string note;
    for (std::size_t i = 0; i < b.notes.size(); ++i) {
      if (i > 0) note += " \xC2\xB7 ";
      note += b.notes[i];
    }
    g.note = std::move(note);
  }
  return g;
}

Json to_json(const KnowledgeGraph& g) {
  Json nodes = Json::array();
  for (const auto& n : g.nodes) {
    Json o = Json::object();
    o["id"] = n.id;
    o["kind"] = n.kind;
    o["name"] = n.name;
    o["ext"] = n.ext;
    o["folderName"] = n.folderName;
    o["colorKey"] = n.colorKey;
    o["tags"] = n.tags;
    o["x"] = float_json(n.x);
    o["y"] = float_json(n.y);
    // Optional members are left out rather than written as null; likewise an edge without
    // "directed" is undirected.
    if (n.path) o["path"] = *n.path;
    nodes.push_back(std::move(o));
  }
  Json edges = Json::array();
  for (const auto& e : g.edges) {
    Json o = Json::object();
    o["a"] = e.a;
    o["b"] = e.b;
    if (e.directed) o["directed"] = true;
    edges.push_back(std::move(o));
  }
  Json out = Json::object();
  out["nodes"] = std::move(nodes);
  out["edges"] = std::move(edges);
  if (g.note) out["note"] = *g.note;
  if (g.truncatedFrom) out["truncatedFrom"] = *g.truncatedFrom;
  return out;
}

}  // namespace tovel::graph
