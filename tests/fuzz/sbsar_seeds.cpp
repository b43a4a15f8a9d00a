// Seed corpora of the package reader targets: small valid packages of each
// method and header form, raw streams of several settings, descriptions.
#include "sbsar_seeds.h"

#include <string>
#include <vector>

#include <sbsar_fixtures.h>

namespace fx = tovel::sbsar::fixtures;

namespace {

// Writes the corpora for the package reader's layers: whole packages, raw LZMA and LZMA2 streams,
// and XML. The description text serves twice, as desc.xml inside the packages and as a document of
// its own. The raw streams get their size bound, and for LZMA a properties byte, put in front by
// with_prefix and le24, in the layout the fuzz target takes apart again.
const char* kDescription =
    "<?xml version=\"1.0\"?><sbsdescription><graphs><graph pkgurl=\"pkg://a/b\" label=\"B\"><inputs>"
    "<input identifier=\"c\" type=\"2\" default=\"0.5,0.5,1\"><inputgui widget=\"color\" group=\"g\"/></input>"
    "<input identifier=\"m\" type=\"4\" default=\"1\"><inputgui widget=\"combobox\"><guicombobox>"
    "<guicomboboxitem value=\"1\" text=\"one\"/></guicombobox></inputgui></input>"
    "<input identifier=\"r\" type=\"0\" default=\"45\"><inputgui widget=\"angle\"><guiangle min=\"0\" max=\"360\" "
    "step=\"1\"/></inputgui></input></inputs><outputs><output identifier=\"o\"><outputgui label=\"O\"><channels>"
    "<channel names=\"baseColor;x\"/></channels></outputgui></output></outputs><sbspresets><sbspreset label=\"p\">"
    "<presetinput identifier=\"c\" value=\"1,1,1\"/><presetinput identifier=\"q\" type=\"5\" value=\"a &amp; b\"/>"
    "</sbspreset></sbspresets></graph></graphs></sbsdescription>";

// Takes prefix by value and extends that copy, so calls can nest: the inner one joins properties
// byte and size, the outer one adds the stream.
fx::ByteVec with_prefix(fx::ByteVec prefix, const fx::ByteVec& rest) {
  prefix.insert(prefix.end(), rest.begin(), rest.end());
  return prefix;
}

// Keeps the low 24 bits, low byte first, so a size must stay below 16 MiB. For example, 3000 is
// 0x000BB8 and becomes B8 0B 00.
fx::ByteVec le24(std::size_t v) { return {std::uint8_t(v), std::uint8_t(v >> 8), std::uint8_t(v >> 16)}; }

}  // namespace

void write_sbsar_seeds(const std::filesystem::path& root) {
  auto dir = [&](const char* name) {
    auto d = root / name;
    std::filesystem::create_directories(d);
    return d;
  };
  const std::string text = fx::xml_like_text(3000, 2);
  const std::string random = fx::random_bytes(1500, 3);

  const std::vector<fx::File> files = {
      {"desc.xml", std::string(kDescription)}, {"dir", std::nullopt}, {"img.png", random}, {"more.XML", text}};
  fx::write_file(dir("7z") / "lzma2.sbsar", fx::archive_bytes(fx::pack_files(files, fx::Method::lzma2)));
  fx::write_file(dir("7z") / "lzma.sbsar", fx::archive_bytes(fx::pack_files(files, fx::Method::lzma, false)));
  fx::write_file(dir("7z") / "copy.sbsar", fx::archive_bytes(fx::pack_files(files, fx::Method::copy)));
  fx::Archive layered = fx::pack_files(files, fx::Method::lzma2);
  layered.header_layers = 2;
  fx::write_file(dir("7z") / "layered.sbsar", fx::archive_bytes(layered));

  // 0x5D is 93, which packs the usual LZMA settings lc 3, lp 0, pb 2 as (2 * 5 + 0) * 9 + 3.
  fx::write_file(dir("lzma") / "text.lzma", with_prefix(with_prefix({0x5D}, le24(text.size())), fx::lzma_encode(text)));
  // The properties byte must match the settings of the encoder, so 0, 2 and 1 appear in both calls
  // and have to change together.
  fx::write_file(dir("lzma") / "lp.lzma",
                 with_prefix(with_prefix({fx::lzma_props_byte(0, 2, 1)}, le24(text.size())), fx::lzma_encode(text, 1, 0, 2, 1)));
  fx::write_file(dir("lzma") / "random.lzma",
                 with_prefix(with_prefix({0x5D}, le24(random.size())), fx::lzma_encode(random, 0)));

  fx::write_file(dir("lzma2") / "text.lzma2", with_prefix(le24(text.size()), fx::lzma2_encode(text)));
  fx::write_file(dir("lzma2") / "random.lzma2", with_prefix(le24(random.size()), fx::lzma2_encode(random)));
  // The bound is a loose 10000 instead of the exact length; the parts are requested as 1500 + 3000
  // + 1500 = 6000 bytes.
  fx::write_file(dir("lzma2") / "mixed.lzma2", with_prefix(le24(10000), fx::lzma2_encode(random + text + random, 9)));

  fx::write_file(dir("xml") / "description.xml", std::string_view(kDescription));
  // Packs rarer syntax into one document, from the byte order mark to CDATA and both forms of
  // empty element. The references &#x41; and &#65; both mean A, while &amp;lt; decodes once, to
  // the text &lt; and not to a bracket.
  fx::write_file(dir("xml") / "constructs.xml",
                 std::string_view("\xEF\xBB\xBF<?xml?><!DOCTYPE x [<!ENTITY a 'b'>]><!-- c --><a x='1>2' flag y=\"&#x41;&#65;"
                                  "&amp;lt;\"><![CDATA[<b>]]><b/><c></c></a>"));
}
