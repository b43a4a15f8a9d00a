#pragma once
// How deep a parsed value nests, for writers of stored documents: what a
// value adds to a document is checked with it, so the document still reads
// back within the reader's nesting limit (kJsonMaxDepth).
#include <cstddef>

#include "tovel/core/json.h"

namespace tovel {

// Levels of nesting of `value` (a scalar is 1), counted without recursion.
std::size_t json_depth(const Json& value);

}  // namespace tovel
