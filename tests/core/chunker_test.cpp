/*
 * Checks how text is normalised, cut into overlapping windows and, for Markdown, split by heading
 * after the front matter is taken off. Lengths and positions are counted in characters: a window
 * holds at most 2000, the next one starts 400 before the previous cut, and text under 40 yields no
 * chunk. Many inputs are runs of a single letter, so the expected sizes follow from that
 * arithmetic alone.
 */
#include <gtest/gtest.h>

#include "tovel/core/chunker.h"
#include "tovel/core/text.h"

using namespace tovel::chunker;

namespace {

std::size_t chars(const std::string& s) { return tovel::utf8_to_u32(s).size(); }

std::string repeat(const std::string& unit, std::size_t n) {
  std::string out;
  for (std::size_t i = 0; i < n; ++i) out += unit;
  return out;
}

}  // namespace

TEST(Chunker, Normalisation) {
  EXPECT_EQ(normalize_text("a\r\nb\rc"), "a\nb\rc");
  EXPECT_EQ(normalize_text("a\n\n\n\n\n\nb"), "a\n\nb");
  EXPECT_EQ(normalize_text("a\n\n \n\nb"), "a\n\n \n\nb");  // a line of spaces breaks the run
  // The pairs become line feeds before runs are shortened: three CRLF give three line feeds, then
  // two.
  EXPECT_EQ(normalize_text("a\r\n\r\n\r\nb"), "a\n\nb");
  EXPECT_EQ(normalize_text("\xE3\x80\x80 x \n"), "x");  // Unicode white space trimmed
  EXPECT_EQ(normalize_text(" \n\t "), "");
}

TEST(Chunker, WindowLengthsAndStarts) {
  EXPECT_EQ(chunk_text(std::string(2000, 'a')).size(), 1u);
  auto two = chunk_text(std::string(2001, 'a'));
  ASSERT_EQ(two.size(), 2u);
  EXPECT_EQ(two[0].text.size(), 2000u);
  EXPECT_EQ(two[1].text.size(), 401u);  // starts 400 before the cut at 2000

  // No line feed and no punctuation: windows at 0, 1600 and 3200.
  std::string letters;
  // The alphabet repeats every 26 letters, so a window that starts a few characters off would not
  // match.
  for (int i = 0; i < 5000; ++i) letters.push_back(static_cast<char>('a' + i % 26));
  auto three = chunk_text(letters);
  ASSERT_EQ(three.size(), 3u);
  EXPECT_EQ(three[0].text, letters.substr(0, 2000));
  EXPECT_EQ(three[1].text, letters.substr(1600, 2000));
  EXPECT_EQ(three[2].text, letters.substr(3200));

  EXPECT_TRUE(chunk_text(std::string(39, 'x')).empty());
  EXPECT_EQ(chunk_text(std::string(40, 'x')).size(), 1u);
  EXPECT_TRUE(chunk_normalized("  \n ").empty());
}

TEST(Chunker, WhereTheCutFalls) {
  struct Case {
    const char* name;
    std::size_t lf;    // position of a line feed, or 0
    std::size_t stop;  // position of a full stop, or 0
    std::size_t first_len;
  } cases[] = {
      {"line feed at 1600 is found", 1600, 0, 1601},
      {"line feed at 1599 is not; the stop at 1700 decides", 1599, 1700, 1701},
      {"line feed at 1650 beats a stop at 1990", 1650, 1990, 1651},
      {"nothing: cut at 2000", 0, 0, 2000},
  };
  // A break counts from position 1600 on, and the cut falls just after it. A line feed wins over a
  // later full stop, and without either the window is cut at its full 2000.
  for (const auto& c : cases) {
    std::string t(3000, 'x');
    if (c.lf) t[c.lf] = '\n';
    if (c.stop) t[c.stop] = '.';
    auto out = chunk_text(t);
    ASSERT_GE(out.size(), 2u) << c.name;
    // The chunk is trimmed; a line feed at its end goes.
    std::size_t want = c.first_len - (c.lf + 1 == c.first_len ? 1 : 0);
    EXPECT_EQ(out[0].text.size(), want) << c.name;
    EXPECT_EQ(out[1].text.substr(0, 10), t.substr(c.first_len - 400, 10)) << c.name;
  }
}

TEST(Chunker, CountsCharactersNotBytes) {
  std::string text = repeat("\xC3\xA9", 2000);  // 2000 characters, 4000 bytes
  auto one = chunk_text(text);
  // Counting bytes would see 4000 here and split the text.
  ASSERT_EQ(one.size(), 1u);
  EXPECT_EQ(chars(one[0].text), 2000u);
  auto two = chunk_text(text + "\xC3\xA9");
  ASSERT_EQ(two.size(), 2u);
  EXPECT_EQ(chars(two[1].text), 401u);
}

TEST(Chunker, FrontMatterTags) {
  std::string body = "Body text that is long enough to be kept as one chunk of the note.";
  auto inline_list = chunk_markdown("---\ntags: [a, 'b', #c]\n---\n" + body);
  ASSERT_TRUE(inline_list.tags);
  EXPECT_EQ(*inline_list.tags, (std::vector<std::string>{"a", "b", "c"}));
  ASSERT_EQ(inline_list.chunks.size(), 1u);
  EXPECT_EQ(inline_list.chunks[0].text, body);
  EXPECT_FALSE(inline_list.chunks[0].section);

  // Items may be indented or not, and the next key ends the list.
  auto block = chunk_markdown("---\ntags:\n  - x\n- y\ntitle: t\n---\n" + body);
  EXPECT_EQ(block.tags.value(), (std::vector<std::string>{"x", "y"}));

  // A capital in the key is accepted, the brackets are optional, and the empty item between the
  // commas is dropped.
  auto quoted = chunk_markdown("---\r\nTags: \"two words\" , ,x\r\n---\r\n" + body);
  EXPECT_EQ(quoted.tags.value(), (std::vector<std::string>{"two words", "x"}));

  // Without a closing line there is no front matter: the tags stay unset and the opening lines are
  // kept as text.
  auto open = chunk_markdown("---\ntags: [a]\n" + body);
  EXPECT_FALSE(open.tags);
  ASSERT_EQ(open.chunks.size(), 1u);
  EXPECT_TRUE(open.chunks[0].text.starts_with("---\ntags: [a]")) << open.chunks[0].text;

  EXPECT_TRUE(chunk_markdown("---\ntags: [a]\n---\n").chunks.empty());
  EXPECT_FALSE(chunk_markdown("---\ntitle: x\n---\n" + body).tags);
}

TEST(Chunker, SectionsByHeading) {
  std::string para = "A paragraph that is comfortably longer than forty characters.";
  // A heading needs a space after its marks and no more than six of them, so two of these lines
  // stay in the opening chunk. Closing marks are kept in the section name.
  auto md = chunk_markdown("Intro " + para + "\n#Heading stays text\n####### Seven\n## Intro\n" + para +
                           "\n### Next ##\n" + para);
  ASSERT_EQ(md.chunks.size(), 3u);
  EXPECT_FALSE(md.chunks[0].section);
  EXPECT_NE(md.chunks[0].text.find("####### Seven"), std::string::npos);
  EXPECT_EQ(md.chunks[1].section.value(), "Intro");
  EXPECT_TRUE(md.chunks[1].text.starts_with("## Intro\n"));
  EXPECT_EQ(md.chunks[2].section.value(), "Next ##");
}
