#pragma once
// A package's description graphs, read from the package itself: its XML
// members (archive reader), each parsed (XML reader) and turned into the
// model's graphs.
#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include <tovel/sbsar/description.h>
#include <tovel/sbsar/xml.h>

namespace tovel::sbsar {

// The graphs of every description member, in archive order, or the first
// failure ("sbsar has no description XML", "sbsar description lists no
// graphs", or a 7z/lzma/lzma2/xml message).
std::expected<std::vector<SbsGraph>, std::string> read_sbsar_description(int fd);

// Adds the graphs of one parsed description document; fails when it has no
// <sbsdescription> or no <graphs>.
std::expected<void, std::string> append_description_graphs(const XmlElement& root, std::vector<SbsGraph>& graphs);

// One graph element.
SbsGraph read_graph(const XmlElement& graph);

}  // namespace tovel::sbsar
