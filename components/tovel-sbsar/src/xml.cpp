/*
 * Turns XML text into a tree of elements with attributes, reading only the tags. parse_xml jumps
 * from one < to the next, passes over comments, CDATA, processing instructions and declarations,
 * and keeps the open elements on a stack; a closing tag moves the top one into its parent's
 * children. Text between tags is dropped. The result is a #root element that holds the top-level
 * elements, and find_child and attribute search such a tree. The input must be valid UTF-8.
 */
#include <tovel/sbsar/xml.h>

#include <cstdint>

#include <tovel/core/text.h>

#include "utf8.h"

namespace tovel::sbsar {

namespace {

constexpr std::size_t kMaxOpen = 256;

using Fail = std::unexpected<std::string>;
Fail fail(std::string m) { return Fail(std::move(m)); }

// Length of the white-space character at s[i], or 0 when there is none. The
// text is valid UTF-8.
std::size_t ws_len(std::string_view s, std::size_t i) {
  const auto c = static_cast<unsigned char>(s[i]);
  if (c < 0x80) return (c == ' ' || (c >= 0x09 && c <= 0x0D)) ? 1 : 0;
  if (c < 0xC0) return 0;  // a continuation byte
  const std::size_t n = c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : 2;
  if (i + n > s.size()) return 0;
  // The lead byte gives the length and the first bits: E3 80 80 has n 3 and gives 0x3000.
  char32_t cp = n == 2 ? (c & 0x1F) : n == 3 ? (c & 0x0F) : (c & 0x07);
  for (std::size_t k = 1; k < n; ++k) cp = (cp << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
  return is_unicode_white_space(cp) ? n : 0;
}

std::string_view trim_start(std::string_view s) {
  std::size_t i = 0;
  while (i < s.size()) {
    const std::size_t n = ws_len(s, i);
    if (!n) break;
    i += n;
  }
  return s.substr(i);
}

// A numeric reference body after "#": decimal, or x/X and hexadecimal, with
// one optional "+" before the digits.
bool numeric_reference(std::string_view body, std::string& out) {
  int base = 10;
  if (!body.empty() && (body[0] == 'x' || body[0] == 'X')) {
    base = 16;
    body.remove_prefix(1);
  }
  if (!body.empty() && body[0] == '+') body.remove_prefix(1);
  if (body.empty()) return false;
  std::uint32_t code = 0;
  for (char ch : body) {
    int d;
    if (ch >= '0' && ch <= '9') d = ch - '0';
    else if (base == 16 && ch >= 'a' && ch <= 'f') d = ch - 'a' + 10;
    else if (base == 16 && ch >= 'A' && ch <= 'F') d = ch - 'A' + 10;
    else return false;
    // `code` is at most 0x10FFFF before each step, so times 16 plus 15 still fits 32 bits.
    code = code * std::uint32_t(base) + std::uint32_t(d);
    if (code > 0x10FFFF) return false;
  }
  // Surrogates have no UTF-8 form. As `out` is written only after this test, a failure leaves it
  // unchanged.
  if (code >= 0xD800 && code <= 0xDFFF) return false;
  detail::append_utf8(out, code);
  return true;
}

// Works in one pass and does not read replaced text again, so an escaped ampersand followed by
// "lt;" stays text and does not become a bracket.
std::string unescape(std::string_view v) {
  std::string out;
  out.reserve(v.size());
  std::size_t i = 0;
  while (i < v.size()) {
    const std::size_t amp = v.find('&', i);
    if (amp == std::string_view::npos) {
      out.append(v.substr(i));
      break;
    }
    out.append(v.substr(i, amp - i));
    const std::size_t semi = v.find(';', amp + 1);
    // At most nine characters may stand between & and the semicolon, enough for #x10FFFF, so a
    // stray & does not pair with a distant one.
    if (semi != std::string_view::npos && semi - amp <= 10) {
      const std::string_view ref = v.substr(amp + 1, semi - amp - 1);
      bool replaced = true;
      if (ref == "lt") out += '<';
      else if (ref == "gt") out += '>';
      else if (ref == "amp") out += '&';
      else if (ref == "quot") out += '"';
      else if (ref == "apos") out += '\'';
      else if (ref.size() > 1 && ref[0] == '#') replaced = numeric_reference(ref.substr(1), out);
      else replaced = false;
      if (replaced) {
        i = semi + 1;
        continue;
      }
    }
    // Not a known reference: the & is kept as it is and the scan goes on right behind it.
    out += '&';
    i = amp + 1;
  }
  return out;
}

// The attributes after an element's name.
std::expected<void, std::string> read_attributes(std::string_view rest, XmlElement& e) {
  for (;;) {
    rest = trim_start(rest);
    // Without a further = the rest of the tag is ignored, so a bare word after the name is no
    // error.
    const std::size_t eq = rest.find('=');
    if (eq == std::string_view::npos) return {};
    std::string name(trim_unicode_ws(rest.substr(0, eq)));
    rest = trim_start(rest.substr(eq + 1));
    if (rest.empty()) return fail("xml: attribute without value");
    const char q = rest[0];
    if (q != '"' && q != '\'') return fail("xml: unquoted attribute");
    const std::size_t close = rest.find(q, 1);
    if (close == std::string_view::npos) return fail("xml: unterminated attribute");
    const std::string_view raw = rest.substr(1, close - 1);
    std::string value = raw.find('&') == std::string_view::npos ? std::string(raw) : unescape(raw);
    e.attributes.emplace_back(std::move(name), std::move(value));
    rest = rest.substr(close + 1);
  }
}

}  // namespace

std::expected<XmlElement, std::string> parse_xml(std::string_view text) {
  std::vector<XmlElement> stack;
  // Room for #root and 256 open elements, the most the depth check below allows.
  stack.reserve(kMaxOpen + 1);
  stack.push_back(XmlElement{"#root", {}, {}});
  std::size_t pos = 0;
  const std::size_t n = text.size();
  while (pos < n) {
    const std::size_t lt = text.find('<', pos);
    if (lt == std::string_view::npos) break;
    const std::string_view at = text.substr(lt);
    // Comments and CDATA have to be tested before the plain <! case, which would match them too
    // and end at their first >.
    if (at.starts_with("<!--")) {
      const std::size_t end = text.find("-->", lt);
      if (end == std::string_view::npos) return fail("xml: unterminated comment");
      pos = end + 3;
      continue;
    }
    if (at.starts_with("<![CDATA[")) {
      const std::size_t end = text.find("]]>", lt);
      if (end == std::string_view::npos) return fail("xml: unterminated CDATA");
      pos = end + 3;
      continue;
    }
    if (at.starts_with("<?")) {
      const std::size_t end = text.find("?>", lt);
      if (end == std::string_view::npos) return fail("xml: unterminated PI");
      pos = end + 2;
      continue;
    }
    if (at.starts_with("<!")) {
      const std::size_t end = text.find('>', lt);
      if (end == std::string_view::npos) return fail("xml: unterminated declaration");
      pos = end + 1;
      continue;
    }
    // A tag: the first ">" outside a quoted run ends it.
    std::size_t i = lt + 1;
    std::size_t gt = std::string_view::npos;
    while (i < n) {
      // A > inside quotes belongs to a value: after b="x>y" the scan resumes behind the closing
      // quote.
      const std::size_t hit = text.find_first_of("\"'>", i);
      if (hit == std::string_view::npos) break;
      if (text[hit] == '>') {
        gt = hit;
        break;
      }
      const std::size_t close = text.find(text[hit], hit + 1);
      if (close == std::string_view::npos) break;
      i = close + 1;
    }
    if (gt == std::string_view::npos) return fail("xml: unterminated tag");
    std::string_view body = text.substr(lt + 1, gt - lt - 1);
    pos = gt + 1;

    if (body.starts_with('/')) {
      const std::string_view name = trim_unicode_ws(body.substr(1));
      // A stack size of 1 means only #root is left, so there is nothing to close.
      if (stack.size() == 1 || stack.back().name != name) return fail("xml: mismatched </" + std::string(name) + ">");
      // Moved out before the pop destroys it; after the pop the top of the stack is its parent.
      XmlElement done = std::move(stack.back());
      stack.pop_back();
      stack.back().children.push_back(std::move(done));
      continue;
    }
    // Noted before the slashes are cut off, which would otherwise end up in the name: br/ has to
    // give br.
    const bool self_closing = body.ends_with('/');
    while (body.ends_with('/')) body.remove_suffix(1);
    std::size_t name_end = 0;
    while (name_end < body.size() && ws_len(body, name_end) == 0) ++name_end;
    if (name_end == 0) return fail("xml: empty tag name");
    XmlElement e;
    e.name = std::string(body.substr(0, name_end));
    if (auto ok = read_attributes(body.substr(name_end), e); !ok) return std::unexpected(std::move(ok.error()));
    if (self_closing) {
      stack.back().children.push_back(std::move(e));
      continue;
    }
    // Self-closing elements never reach this test, as they are not pushed.
    if (stack.size() > kMaxOpen) return fail("xml: nesting too deep");
    stack.push_back(std::move(e));
  }
  if (stack.size() > 1) return fail("xml: unclosed elements");
  return std::move(stack.front());
}

// The first match wins. The pointer leads into `e` and is valid only while its children stay
// unchanged.
const XmlElement* find_child(const XmlElement& e, std::string_view name) {
  for (const auto& c : e.children)
    if (c.name == name) return &c;
  return nullptr;
}

// The view points into `e`. A missing attribute gives nullopt, an empty one an empty view; of
// repeated names the first counts.
std::optional<std::string_view> attribute(const XmlElement& e, std::string_view name) {
  for (const auto& [k, v] : e.attributes)
    if (k == name) return std::string_view(v);
  return std::nullopt;
}

}  // namespace tovel::sbsar
