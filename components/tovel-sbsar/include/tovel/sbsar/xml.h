#pragma once
// A small, non-validating XML reader for package descriptions: it keeps the
// element tree (names and attributes) and discards character data, comments,
// CDATA sections, processing instructions and document type constructs.
// Messages begin "xml: ".
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tovel::sbsar {

struct XmlElement {
  std::string name;  // as written, namespace prefix included
  std::vector<std::pair<std::string, std::string>> attributes;  // document order, duplicates kept
  std::vector<XmlElement> children;
};

// Parses UTF-8 text; the result is an element "#root" whose children are the
// document's top-level elements. At most 256 elements may be open at once.
std::expected<XmlElement, std::string> parse_xml(std::string_view text);

// The first child with exactly this name, or null.
const XmlElement* find_child(const XmlElement& e, std::string_view name);
// The value of the first attribute with exactly this name.
std::optional<std::string_view> attribute(const XmlElement& e, std::string_view name);

}  // namespace tovel::sbsar
