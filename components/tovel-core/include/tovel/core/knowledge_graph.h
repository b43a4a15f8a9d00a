#pragma once
// The map of the knowledge base: one node per document, joined by explicit
// links, mentions of titles, shared tags or shared folders. No I/O; the
// caller hands in views of the stored documents.
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "tovel/core/json.h"

namespace tovel::graph {

inline constexpr std::size_t kMaxGraphDocuments = 600;

// A view of one stored document; the pointers may be null when the field is
// absent, and must outlive the build.
struct GraphDocument {
  std::string_view name;
  const std::string* source_path = nullptr;
  const std::string* source_key = nullptr;
  const std::vector<std::string>* tags = nullptr;
  std::vector<std::string_view> chunk_texts;
};

struct GraphNode {
  std::uint32_t id = 0;
  std::string kind;  // "file", "tag", "ghost"
  std::string name;
  std::string ext;
  std::string folderName;
  std::string colorKey;
  std::vector<std::string> tags;
  float x = 0, y = 0;
  std::optional<std::string> path;
};

struct GraphEdge {
  std::uint32_t a = 0, b = 0;
  bool directed = false;
  friend bool operator==(const GraphEdge&, const GraphEdge&) = default;
};

struct KnowledgeGraph {
  std::vector<GraphNode> nodes;
  std::vector<GraphEdge> edges;
  std::optional<std::string> note;
  std::optional<std::uint32_t> truncatedFrom;
};

KnowledgeGraph build_knowledge_graph(std::span<const GraphDocument> docs, std::string_view mode);
// The reply form; positions in the shortest text that reads back as the same
// 32-bit float.
Json to_json(const KnowledgeGraph& g);

// The rules the build is made of.
std::pair<std::string, std::string> split_name_ext(std::string_view name);
std::pair<float, float> graph_position(std::string_view text);
std::uint64_t fnv1a64(std::string_view bytes);
std::optional<std::string> mention_key(std::string_view name);
std::string link_target_stem(std::string_view target);
std::string normalize_link_path(std::string_view text);

}  // namespace tovel::graph
