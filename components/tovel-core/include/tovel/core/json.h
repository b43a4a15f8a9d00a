#pragma once
// JSON as the system writes it: objects keep their keys in insertion order,
// so records serialise in field order.
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace tovel {

using Json = nlohmann::ordered_json;

// Nesting limit of every JSON text the program reads, the exact reader's: the
// outermost value is level 1. Deeper input is refused while it is parsed
// ("recursion limit exceeded at line 1 column 128"), so that copying,
// comparing or printing a parsed value, which recurse once per level, stay
// within a small stack.
inline constexpr std::size_t kJsonMaxDepth = 127;

// Parses one JSON document within the nesting limit. Unlike the library
// default, an object that names a key twice is an error ("duplicate field
// `k`"), as are trailing characters and an empty text.
std::expected<Json, std::string> parse_json_strict(std::string_view text);
// The same with the library's rule for a repeated key (the later value wins),
// for answers of peers that have always been read that way.
std::expected<Json, std::string> parse_json(std::string_view text);
// Whether a text is a document parse_json_strict accepts, with its message
// when not, without building the document: for a text passed on as it is.
std::expected<void, std::string> check_json_strict(std::string_view text);

// Compact form (no white space between tokens).
std::expected<std::string, std::string> to_compact(const Json& value);
// The stored form: two spaces per level, no final newline.
std::expected<std::string, std::string> to_pretty(const Json& value);

// Reader messages in the form callers show for an argument of the wrong
// shape: "invalid type: integer `5`, expected a string".
std::string json_unexpected(const Json& value);
std::string invalid_type(const Json& value, std::string_view expected);

std::expected<std::string, std::string> read_string(const Json& value);
std::expected<bool, std::string> read_bool(const Json& value);
std::expected<std::uint64_t, std::string> read_u64(const Json& value);
std::expected<std::uint32_t, std::string> read_u32(const Json& value);
std::expected<std::uint8_t, std::string> read_u8(const Json& value);

// A copy whose objects, at every depth, hold their keys in ascending byte
// order (values the host only parses and passes on, replies written sorted).
Json sorted_json(const Json& value);

// Record-field helpers for readers of stored or argument records.
std::string missing_field(std::string_view key);

}  // namespace tovel
