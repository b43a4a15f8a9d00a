#pragma once
// Documents that chips publish: each call sends the chip's whole current set,
// and the store follows it (new and changed written, unchanged skipped, gone
// withdrawn).
#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "app.h"
#include "tovel/core/api_error.h"

namespace tovel {

struct KnowledgeSource {
  std::string id;
  std::string title;
  std::string text;
  std::optional<std::vector<std::string>> tags;
  std::optional<std::vector<std::string>> links;
  std::optional<std::string> path;  // accepted, not used
};

// Each element an object, or an array of the values in field order.
std::expected<std::vector<KnowledgeSource>, std::string> knowledge_sources_from_json(const Json& v);

// The body of every document as published: the text, the link lines, and
// the tags after U+0001.
std::string published_full_text(const KnowledgeSource& source, const std::string& plugin_id,
                                 const std::vector<KnowledgeSource>& all);
std::uint64_t published_hash(const std::string& title, const std::string& full_text);

std::expected<void, ApiError> publish_knowledge(App& app, const std::string& plugin_id,
                                                const std::vector<KnowledgeSource>& docs);

}  // namespace tovel
