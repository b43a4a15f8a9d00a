// tovel-sbsar: the package reader from the shell.
//   tovel-sbsar describe FILE        the description JSON (source "xml")
//   tovel-sbsar members FILE         [{"name", "data" (Base64)}] of the XML members
//   tovel-sbsar xml FILE             the element tree of an XML file
//   tovel-sbsar lzma PROPSHEX BOUND  raw LZMA on stdin, decoded bytes on stdout
//   tovel-sbsar lzma2 BOUND          raw LZMA2 likewise
// Failures print their message alone on stderr and exit 1; a wrong command
// line exits 2.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <iterator>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <tovel/core/base64.h>
#include <tovel/core/json.h>
#include <tovel/core/text.h>
#include <tovel/core/unique_fd.h>
#include <tovel/sbsar/archive.h>
#include <tovel/sbsar/description_reader.h>
#include <tovel/sbsar/lzma.h>
#include <tovel/sbsar/xml.h>

namespace {

using namespace tovel::sbsar;

int usage() {
  std::cerr << "usage: tovel-sbsar describe FILE | members FILE | xml FILE | lzma PROPSHEX BOUND | lzma2 BOUND\n";
  return 2;
}

// Returns the exit status, so that callers can report and leave in one statement.
int fail(const std::string& message) {
  std::cerr << message << "\n";
  return 1;
}


// Accepts plain decimal digits only. An empty string, a sign, trailing characters as in "12x" or a
// value over 64 bits gives nullopt.
std::optional<std::uint64_t> parse_u64(std::string_view s) {
  std::uint64_t v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (s.empty() || ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return v;
}

// Reads two digits per byte, so "5D00" becomes 5D 00. An odd length is refused, while an empty
// string gives an empty vector rather than nullopt.
std::optional<std::vector<std::uint8_t>> parse_hex(std::string_view s) {
  if (s.size() % 2) return std::nullopt;
  std::vector<std::uint8_t> out;
  for (std::size_t i = 0; i < s.size(); i += 2) {
    std::uint8_t b = 0;
    auto [end, ec] = std::from_chars(s.data() + i, s.data() + i + 2, b, 16);
    // The end check catches a pair such as "5G", where from_chars succeeds after one digit.
    if (ec != std::errc() || end != s.data() + i + 2) return std::nullopt;
    out.push_back(b);
  }
  return out;
}

std::vector<std::uint8_t> read_stdin() {
  std::vector<std::uint8_t> data;
  std::uint8_t buf[1 << 16];
  for (;;) {
    const ssize_t n = ::read(0, buf, sizeof buf);
    // A signal can interrupt the call before any data arrives; the loop then retries instead of
    // ending the input early.
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    data.insert(data.end(), buf, buf + n);
  }
  return data;
}

int write_stdout(const Bytes& out) {
  std::size_t done = 0;
  while (done < out.size()) {
    // A write to a pipe may take only part of the data, so the loop continues from the count
    // already written.
    const ssize_t n = ::write(1, out.data() + done, out.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return fail(std::string("write: ") + std::strerror(errno));
    done += std::size_t(n);
  }
  return 0;
}

// Converts an element and, by recursion, its children, so the call depth follows the nesting of
// the document.
tovel::Json tree_json(const XmlElement& e) {
  tovel::Json j = tovel::Json::object();
  j["name"] = e.name;
  tovel::Json attrs = tovel::Json::array();
  // Attributes become [name, value] pairs in an array, which keeps their order as held in the
  // element; a JSON object need not.
  for (const auto& [k, v] : e.attributes) attrs.push_back(tovel::Json::array({k, v}));
  j["attributes"] = std::move(attrs);
  tovel::Json children = tovel::Json::array();
  for (const auto& c : e.children) children.push_back(tree_json(c));
  j["children"] = std::move(children);
  return j;
}

// The text is built in full before anything is printed, so a failed conversion leaves stdout empty
// and returns 1.
int print(const tovel::Json& j) {
  auto text = tovel::to_compact(j);
  if (!text) return fail(text.error());
  std::cout << *text << "\n";
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) return usage();
  const std::string_view cmd = argv[1];
  // The argument count is part of the match, so a known command with too few or too many arguments
  // falls through to the usage message at the end.
  if ((cmd == "describe" || cmd == "members" || cmd == "xml") && argc == 3) {
    tovel::UniqueFd file{::open(argv[2], O_RDONLY | O_CLOEXEC)};
    if (file.get() < 0) return fail(std::strerror(errno));
    if (cmd == "describe") {
      auto graphs = read_sbsar_description(file.get());
      if (!graphs) return fail(graphs.error());
      SbsDescription d;
      d.graphs = std::move(*graphs);
      d.source = "xml";
      return print(to_json(d));
    }
    if (cmd == "members") {
      auto members = read_xml_members(file.get());
      if (!members) return fail(members.error());
      tovel::Json list = tovel::Json::array();
      for (const auto& m : *members) {
        tovel::Json j = tovel::Json::object();
        j["name"] = m.name;
        // Member data is raw bytes, which a JSON string cannot carry unless they are valid UTF-8,
        // hence Base64.
        j["data"] = tovel::base64_encode(m.data.data(), m.data.size());
        list.push_back(std::move(j));
      }
      return print(list);
    }
    // Only the xml command gets here, as the other two have returned. The file is read to its end
    // because parse_xml takes the whole text at once.
    std::string bytes;
    char buf[1 << 16];
    for (;;) {
      const ssize_t n = ::read(file.get(), buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return fail(std::strerror(errno));
      if (n == 0) break;
      bytes.append(buf, std::size_t(n));
    }
    // Invalid UTF-8 is replaced before parsing, so stray bytes in names or values do not reach the
    // parser or the JSON output.
    auto root = parse_xml(tovel::replace_invalid_utf8(bytes));
    if (!root) return fail(root.error());
    return print(tree_json(*root));
  }
  if (cmd == "lzma" && argc == 4) {
    auto props = parse_hex(argv[2]);
    auto bound = parse_u64(argv[3]);
    // Both arguments are checked before stdin is read, so a bad command line exits 2 without
    // waiting for input.
    if (!props || !bound) return usage();
    const auto input = read_stdin();
    auto out = lzma_decode(*props, input, *bound);
    if (!out) return fail(out.error());
    // Output starts only after the whole decode has succeeded, so a decode error leaves stdout
    // empty.
    return write_stdout(*out);
  }
  // Takes no properties argument, unlike lzma, because an LZMA2 stream carries its lc, lp and pb
  // itself.
  if (cmd == "lzma2" && argc == 3) {
    auto bound = parse_u64(argv[2]);
    if (!bound) return usage();
    const auto input = read_stdin();
    auto out = lzma2_decode(input, *bound);
    if (!out) return fail(out.error());
    return write_stdout(*out);
  }
  return usage();
}
