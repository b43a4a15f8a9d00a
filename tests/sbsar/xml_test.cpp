/*
 * Checks how XML text becomes a tree of elements, and which message comes back when it cannot.
 * Cases are input and output pairs: the text goes through the reader, the result is flattened to
 * one string, and that string is compared with the expected tree or message. Top-level elements
 * hang under a made-up root named #root, and text, comments and CDATA leave no trace in the tree.
 * The last test runs the command-line tool on real files and compares exit code, output and error
 * text.
 */
#include <tovel/sbsar/xml.h>

#include <gtest/gtest.h>

#include <string>

#include <tovel/core/text.h>

#include "sbsar_fixtures.h"
#include "support.h"
#include "temp_dir.h"

using tovel::sbsar::parse_xml;
using tovel::sbsar::XmlElement;

namespace {

// name[k=v,k=v](children) or the failure message.
std::string render(const XmlElement& e) {
  // Recurses depth first, in document order. Empty attribute and child lists print no brackets,
  // and nothing is escaped, so a value holding a comma or bracket reads ambiguously.
  std::string s = e.name;
  if (!e.attributes.empty()) {
    s += "[";
    for (std::size_t i = 0; i < e.attributes.size(); ++i) {
      if (i) s += ",";
      s += e.attributes[i].first + "=" + e.attributes[i].second;
    }
    s += "]";
  }
  if (!e.children.empty()) {
    s += "(";
    for (std::size_t i = 0; i < e.children.size(); ++i) {
      if (i) s += " ";
      s += render(e.children[i]);
    }
    s += ")";
  }
  return s;
}

// Folds tree and error into one string, so a case that fails unexpectedly shows its message in the
// comparison.
std::string parse(std::string_view text) {
  auto r = parse_xml(text);
  return r ? render(*r) : r.error();
}

// Opening and closing tags balance, so depth is the one thing that can be wrong with the result;
// inner sits inside the deepest element.
std::string nested(int open, const std::string& inner = "") {
  std::string s;
  for (int i = 0; i < open; ++i) s += "<e>";
  s += inner;
  for (int i = 0; i < open; ++i) s += "</e>";
  return s;
}

TEST(XmlReader, TreesAndAttributes) {
  struct Case {
    const char* text;
    const char* tree;
  };
  // An attribute name runs up to the "=", blanks included, so "flag x='1'" gives one attribute
  // named "flag x", while a lone "flag" without "=" is dropped. Repeated attributes are both kept,
  // in order.
  const Case cases[] = {
      {"<a><b/></a>", "#root(a(b))"},
      {"<?xml version='1.0'?><!-- c --><!DOCTYPE a><a>text<![CDATA[<b>]]></a>tail", "#root(a)"},
      {"<a v='1>2' w=\"x'y\"/>", "#root(a[v=1>2,w=x'y])"},
      {"<a flag x='1'/>", "#root(a[flag x=1])"},
      {"<a flag/>", "#root(a)"},
      {"<a x='1' x = \"2\" />", "#root(a[x=1,x=2])"},
      {"<ns:a ns:b='c'//>", "#root(ns:a[ns:b=c])"},
      {"<a\tb='1'\n></a >", "#root(a[b=1])"},
      {"<a></ a\n>", "#root(a)"},
      {"<a\xC2\xA0x='1'\xE3\x80\x80/>", "#root(a[x=1])"},  // no-break and ideographic spaces
      {"<a =''/>", "#root(a[=])"},
      {"<a/><b/>", "#root(a b)"},
      {"<!-->x--><a/>", "#root(a)"},  // the search for "-->" starts at "<"
      {"<?><a/>", "#root(a)"},
  };
  for (const auto& c : cases) EXPECT_EQ(parse(c.text), c.tree) << c.text;
}

TEST(XmlReader, EntityReferencesInValues) {
  struct Case {
    const char* value;
    const char* result;
  };
  // Values are decoded in a single pass, so "&amp;lt;" ends as "&lt;" and not "<". What is no
  // valid reference stays as written, such as a surrogate or a number above 10FFFF.
  const Case cases[] = {
      {"&#65;&#x41;&#x+41;&#X41;&#+65;", "AAAAA"},
      {"&lt;&gt;&amp;&quot;&apos;", "<>&\"'"},
      {"&amp;lt;", "&lt;"},
      {"&#xD800;", "&#xD800;"},
      {"&#;&#x;&#+;", "&#;&#x;&#+;"},
      {"&foo;", "&foo;"},
      {"&#x110000;&#x10FFFF;", "&#x110000;\xF4\x8F\xBF\xBF"},
      {"&#233;&#x20AC;", "\xC3\xA9\xE2\x82\xAC"},
      {"&#65", "&#65"},
      {"&abcdefghij;", "&abcdefghij;"},       // the ";" 11 bytes after "&"
      {"&#000000065;", "&#000000065;"},       // likewise
      {"&#00000065;", "A"},                    // 10 bytes: still a reference
      {"a & b; &lt;", "a & b; <"},
      {"&&amp;", "&&"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(parse(std::string("<a v=\"") + c.value + "\"/>"), std::string("#root(a[v=") + c.result + "])") << c.value;
}

TEST(XmlReader, FailuresAnswerTheirMessages) {
  struct Case {
    std::string text;
    const char* message;
  };
  // A closing tag with nothing open counts as mismatched, and a quote closes only with its own
  // kind, so "<a v=\"1'>" runs on to the end of the text.
  const Case cases[] = {
      {"<a></b>", "xml: mismatched </b>"},
      {"</c>", "xml: mismatched </c>"},
      {"<a><b></a></b>", "xml: mismatched </a>"},
      {"<a v=1/>", "xml: unquoted attribute"},
      {"<a v=/>", "xml: attribute without value"},
      {"<a v= />", "xml: attribute without value"},
      {"<a v='1/>", "xml: unterminated tag"},
      {"<a", "xml: unterminated tag"},
      {"<a v=\"1'>", "xml: unterminated tag"},
      {"<>", "xml: empty tag name"},
      {"< a/>", "xml: empty tag name"},
      {"</>", "xml: mismatched </>"},
      {"<a>", "xml: unclosed elements"},
      {"<!-- never", "xml: unterminated comment"},
      {"<![CDATA[ never", "xml: unterminated CDATA"},
      {"<? never", "xml: unterminated PI"},
      {"<!DOCTYPE never", "xml: unterminated declaration"},
      {nested(257), "xml: nesting too deep"},
  };
  for (const auto& c : cases) EXPECT_EQ(parse(c.text), c.message) << c.text;
}

TEST(XmlReader, NestingDepthCountsOpenElementsOnly) {
  // The leaves sit inside 256 open elements but close themselves, so they do not reach the limit
  // that nested(257) exceeds.
  auto r = parse_xml(nested(256, "<leaf/><leaf/>"));
  ASSERT_TRUE(r) << r.error();
  const XmlElement* e = &*r;
  int depth = 0;
  // Stops at the innermost "e", whose first child is a leaf; e points into the tree owned by r.
  while (!e->children.empty() && e->children[0].name == "e") {
    e = &e->children[0];
    ++depth;
  }
  EXPECT_EQ(depth, 256);
  EXPECT_EQ(e->children.size(), 2u);
}

TEST(XmlReader, BytesBeforeTheFirstTagAreIgnored) {
  // The invalid byte inside the value becomes U+FFFD, while those before the tag vanish with the
  // junk.
  const std::string raw = "\xEF\xBB\xBF\xFF\xFE junk <a b='\xFF'/>";
  EXPECT_EQ(parse(tovel::replace_invalid_utf8(raw)), "#root(a[b=\xEF\xBF\xBD])");
}

TEST(XmlReader, ToolPrintsTheTreeOrTheMessage) {
  tovel::testing::TempDir dir("tovel-sbsar-");
  namespace fx = tovel::sbsar::fixtures;
  using tovel::sbsar::testing::quote;
  using tovel::sbsar::testing::run_tool;
  fx::write_file(dir / "a.xml", std::string_view("\xEF\xBB\xBF<a x='1' y=\"&lt;\"><b/>text</a>"));
  auto r = run_tool(dir.path(), "xml " + quote((dir / "a.xml").string()));
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.out,
            "{\"name\":\"#root\",\"attributes\":[],\"children\":[{\"name\":\"a\",\"attributes\":[[\"x\",\"1\"],[\"y\",\"<\"]],"
            "\"children\":[{\"name\":\"b\",\"attributes\":[],\"children\":[]}]}]}\n");
  // On failure the message goes to the error stream and standard output stays empty.
  fx::write_file(dir / "bad.xml", std::string_view("<a></b>"));
  r = run_tool(dir.path(), "xml " + quote((dir / "bad.xml").string()));
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "xml: mismatched </b>\n");
  r = run_tool(dir.path(), "xml " + quote((dir / "missing.xml").string()));
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.err, "No such file or directory\n");
}

}  // namespace
