/*
 * Tests how a package's description XML becomes graphs, from single values up to the command-line
 * tool. The lower tests call the number, value, label and usage helpers directly; the middle ones
 * parse a document or read an archive built in memory and written to disk; the last one runs the
 * tool on packages made by 7zz. One XML text and its expected JSON serve both the model test and
 * the tool test, so a change to either constant must be matched in the other. Failures are checked
 * by their exact message.
 */
#include <tovel/sbsar/description.h>
#include <tovel/sbsar/description_reader.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <tovel/core/base64.h>
#include <tovel/core/json.h>

#include "sbsar_fixtures.h"
#include "support.h"
#include "temp_dir.h"

namespace fx = tovel::sbsar::fixtures;
using namespace tovel::sbsar;
using tovel::Json;
using tovel::sbsar::testing::OpenFile;
using tovel::sbsar::testing::quote;
using tovel::sbsar::testing::run_tool;
using tovel::testing::TempDir;

namespace {

std::string dump(const Json& j) { return j.dump(); }

TEST(DescriptionValues, NumbersAndValuesByType) {
  EXPECT_EQ(parse_numbers("0.5, 0.25,1"), (std::vector<double>{0.5, 0.25, 1}));
  // Commas separate the numbers, not spaces: this is one entry that is not a number, and it is
  // dropped.
  EXPECT_TRUE(parse_numbers("1 2 3").empty());
  // Bad entries are dropped without shifting in a zero: infinities, NaN, overflow, words, blanks
  // and doubled signs vanish, while a single leading plus, ".5" and "5." are accepted.
  EXPECT_EQ(parse_numbers("+1.5,-2, inf, nan,1e400, abc, ,3,--1,+-1,.5,5."),
            (std::vector<double>{1.5, -2, 3, 0.5, 5}));
  // The literal is split because a hex escape takes as many hex digits as follow, and would
  // otherwise swallow the 7.
  EXPECT_EQ(parse_numbers("\xC2\xA0" "7\xE3\x80\x80"), (std::vector<double>{7}));  // Unicode spaces trimmed
  // Underflow differs from overflow: too small a number is kept as 0, too large a one is dropped.
  EXPECT_EQ(parse_numbers("1e-400"), (std::vector<double>{0}));

  struct Case {
    const char* type;
    // How many numbers the value has: one is written bare, more as an array, and 0 marks the types
    // that are text.
    unsigned components;
    bool integer;
    // Unset when there is no text at all, which is distinct from empty text though both give the
    // type's zero value.
    std::optional<std::string_view> text;
    const char* json;
  };
  // Short lists are filled with zeros and surplus numbers cut: "1,0.5,0.25,9" as a colour loses
  // the 9. Integers round halves away from zero, so 2.5 gives 3 and -2.5 gives -3, and values
  // beyond 64 bits stop at the limits. A bool tests its first usable number against zero, so "x,2"
  // is true.
  const Case cases[] = {
      {"float4", 4, false, "0.5,0.5", "[0.5,0.5,0.0,0.0]"},
      {"color", 3, false, "1,0.5,0.25,9", "[1.0,0.5,0.25]"},
      {"float", 1, false, "7", "7.0"},
      {"float", 1, false, std::nullopt, "0.0"},
      {"int", 1, true, "2.5", "3"},
      {"int", 1, true, "-2.5", "-3"},
      {"int", 1, true, "2.49", "2"},
      {"enum", 1, true, "4", "4"},
      {"int2", 2, true, "1e30,-1e30", "[9223372036854775807,-9223372036854775808]"},
      {"int3", 3, true, "", "[0,0,0]"},
      {"bool", 1, true, "1", "true"},
      {"bool", 1, true, "0.0", "false"},
      {"bool", 1, true, "", "false"},
      {"bool", 1, true, std::nullopt, "false"},
      {"bool", 1, true, "x,2", "true"},
      {"string", 0, false, std::nullopt, "\"\""},
      {"image", 0, false, "a.png", "\"a.png\""},
  };
  for (const auto& c : cases)
    EXPECT_EQ(dump(parse_value(c.type, c.components, c.integer, c.text)), c.json) << c.type << " " << c.text.value_or("-");
}

TEST(DescriptionValues, LabelsAndUsageWords) {
  // The label is what follows the last slash, so a trailing slash leaves it empty and a text
  // without slashes is kept whole.
  EXPECT_EQ(label_from_url("pkg://pkg://a/b"), "b");
  EXPECT_EQ(label_from_url("pkg://wood/planks"), "planks");
  EXPECT_EQ(label_from_url("pkg://a/"), "");
  EXPECT_EQ(label_from_url("plain"), "plain");
  EXPECT_EQ(label_from_url(""), "");
  // Matching ignores case and surrounding blanks, including the no-break space, and synonyms meet
  // in one word. A word outside the list is passed on in lower case, with its non-ASCII letters
  // intact.
  const std::pair<const char*, const char*> usages[] = {
      {" Base_Color ", "basecolor"}, {"BaseColor", "basecolor"},   {"Emission", "emissive"},
      {"emissive", "emissive"},      {"Specular", "specular"},     {"AO", "ao"},
      {"Ambient_Occlusion", "ao"},   {"ambientocclusion", "ao"},   {"Metalness", "metallic"},
      {"metallic", "metallic"},      {"Displacement", "height"},   {"height", "height"},
      {"Alpha", "opacity"},          {"opacity", "opacity"},       {"NORMAL", "normal"},
      {"Roughness\t", "roughness"},  {"\xC2\xA0Normal", "normal"}, {"Détail", "détail"},
  };
  for (const auto& [in, out] : usages) EXPECT_EQ(sbs_usage_name(in), out) << in;
}

// Input for kGraphsJson. The widget refines the type code: 4 is an int, but a bool with a toggle
// button and an enum with a combo box, while a colour widget on type 1 leaves it a float2. Entries
// without an identifier, and inputs with a missing or unknown type, disappear. In the presets,
// tint occurs twice to show that the later value wins, and mode claims type 0 yet follows its
// input's type, so 1.5 becomes 2.
const char* kDescription = R"(<?xml version="1.0"?>
<sbsdescription>
 <graphs>
  <graph pkgurl="pkg://pkg://mats/brick">
   <inputs>
    <input identifier="tint" type="2" default="0.5,0.25,1"><inputgui widget="color" label="Tint" group="Colour"/></input>
    <input identifier="uv" type="1" default="1"><inputgui widget="color"/></input>
    <input identifier="flip" type="4" default="1"><inputgui widget="togglebutton" label=""/></input>
    <input identifier="off" type="4"><inputgui widget="togglebutton"/></input>
    <input identifier="mode" type=" +4 " default="2.5">
     <inputgui widget="combobox" label="Mode">
      <guicombobox><guicomboboxitem value=" -1 " text="Minus"/><guicomboboxitem value="x" text="Bad"/><guicomboboxitem value="+7"/></guicombobox>
     </inputgui>
    </input>
    <input identifier="pad" type="3" default="0.5,0.5"/>
    <input identifier="count" type="4" default="-2.5"><inputgui widget="slider"><guislider min="0" max="1" step="0.1"/><guiposition/></inputgui></input>
    <input identifier="turn" type="0" default="45"><inputgui widget="angle"><guislider min="0" max="1"/><guiangle min="-180,5" max="180" step="x"/></inputgui></input>
    <input identifier="tex" type="5"/>
    <input identifier="name" type="7" default="hello"/>
    <input identifier="size" type="8" default="9,10"/>
    <input identifier="bad" type="11"/>
    <input identifier="neg" type="-1"/>
    <input identifier="none"/>
    <input type="0"/>
   </inputs>
   <outputs>
    <output identifier="diffuse"><outputgui label="Diffuse"><channels><channel names="Base_Color;Alpha"/></channels></outputgui></output>
    <output identifier="Normal"/>
    <output identifier="rough_out"><outputgui label=""><channels><channel names=";Roughness"/></channels></outputgui></output>
    <output><outputgui label="lost"/></output>
   </outputs>
   <sbspresets>
    <sbspreset label="Dark">
     <presetinput identifier="tint" value="0,0,0"/>
     <presetinput identifier="mode" type="0" value="1.5"/>
     <presetinput identifier="zz_image" type="5" value="a.png"/>
     <presetinput identifier="aa_free" value="2"/>
     <presetinput identifier="spaced" type=" 4" value="2"/>
     <presetinput identifier="tint" value="1,1,1"/>
     <presetinput value="9"/>
    </sbspreset>
    <sbspreset/>
   </sbspresets>
  </graph>
  <graph/>
 </graphs>
</sbsdescription>
)";

// The exact compact output for kDescription, so key order counts; preset values are sorted by
// identifier. Keys without a value are left out rather than written as null: pad has no widget,
// and count gets no range although a guislider is present. For turn the range comes from guiangle,
// where "-180,5" gives its first number and the unusable step is dropped. rough_out lists an empty
// first channel name, so its usage falls back to the identifier, and its empty label does too.
const char* kGraphsJson =
    R"([{"url":"pkg://pkg://mats/brick","label":"brick","inputs":[)"
    R"({"id":"tint","label":"Tint","group":"Colour","type":"color","widget":"color","default":[0.5,0.25,1.0]},)"
    R"({"id":"uv","label":"uv","group":"","type":"float2","widget":"color","default":[1.0,0.0]},)"
    R"({"id":"flip","label":"flip","group":"","type":"bool","widget":"togglebutton","default":true},)"
    R"({"id":"off","label":"off","group":"","type":"bool","widget":"togglebutton","default":false},)"
    R"({"id":"mode","label":"Mode","group":"","type":"enum","widget":"combobox","default":3,)"
    R"("enumItems":[{"value":-1,"label":"Minus"},{"value":7,"label":""}]},)"
    R"({"id":"pad","label":"pad","group":"","type":"float4","default":[0.5,0.5,0.0,0.0]},)"
    R"({"id":"count","label":"count","group":"","type":"int","widget":"slider","default":-3},)"
    R"({"id":"turn","label":"turn","group":"","type":"float","widget":"angle","default":45.0,"min":-180.0,"max":180.0,"unit":"deg"},)"
    R"({"id":"tex","label":"tex","group":"","type":"image","default":""},)"
    R"({"id":"name","label":"name","group":"","type":"string","default":"hello"},)"
    R"({"id":"size","label":"size","group":"","type":"int2","default":[9,10]}],)"
    R"("outputs":[{"id":"diffuse","usage":"basecolor","label":"Diffuse"},{"id":"Normal","usage":"normal","label":"Normal"},)"
    R"({"id":"rough_out","usage":"rough_out","label":"rough_out"}],)"
    R"("presets":[{"label":"Dark","values":{"aa_free":2.0,"mode":2,"spaced":2.0,"tint":[1.0,1.0,1.0],"zz_image":"a.png"}},)"
    R"({"label":"","values":{}}]},)"
    R"({"url":"","label":"","inputs":[],"outputs":[],"presets":[]}])";

Json graphs_json(const std::vector<SbsGraph>& graphs) {
  Json a = Json::array();
  for (const auto& g : graphs) a.push_back(to_json(g));
  return a;
}

TEST(DescriptionModel, GraphsInputsOutputsAndPresets) {
  auto root = parse_xml(kDescription);
  ASSERT_TRUE(root) << root.error();
  std::vector<SbsGraph> graphs;
  // Appends to the vector, which lets several description members add to one list.
  ASSERT_TRUE(append_description_graphs(*root, graphs));
  EXPECT_EQ(dump(graphs_json(graphs)), kGraphsJson);
  // Never written, but kept for the cook's checks.
  EXPECT_EQ(graphs[0].inputs[0].components, 3u);
  EXPECT_FALSE(graphs[0].inputs[0].integer);
  EXPECT_EQ(graphs[0].inputs[4].components, 1u);
  EXPECT_TRUE(graphs[0].inputs[4].integer);
  // An image default is text, so it has no number components.
  EXPECT_EQ(graphs[0].inputs[8].components, 0u);

  // The whole-description wrapper, filled with the empty second graph to keep the text short.
  // Engine and size limit are not set here, so null and 13 are their defaults.
  SbsDescription d;
  d.graphs = {graphs[1]};
  d.source = "xml";
  EXPECT_EQ(dump(to_json(d)),
            R"({"graphs":[{"url":"","label":"","inputs":[],"outputs":[],"presets":[]}],"engine":null,"maxSizeLog2":13,"source":"xml"})");
}

// Reduces a package to one string: each graph's label with a semicolon, or the error. A graph with
// an empty label still leaves its semicolon, so it is not lost.
std::string describe_archive(const TempDir& dir, const std::vector<fx::File>& files) {
  const auto p = dir / "d.sbsar";
  fx::write_file(p, fx::archive_bytes(fx::pack_files(files, fx::Method::lzma2)));
  OpenFile f(p);
  auto r = read_sbsar_description(f.fd);
  if (!r) return r.error();
  std::string labels;
  for (const auto& g : *r) labels += g.label + ";";
  return labels;
}

std::string doc(const std::string& graphs) { return "<sbsdescription><graphs>" + graphs + "</graphs></sbsdescription>"; }

TEST(DescriptionModel, MembersOfAPackage) {
  TempDir dir("tovel-sbsar-");
  // The first document sets labels directly; the second has just a URL, so its label b1 is derived
  // from the last part.
  const std::string a = doc("<graph label='a1'/><graph label='a2'/>"), b = doc("<graph pkgurl='pkg://x/b1'/>");
  struct Case {
    const char* what;
    std::vector<fx::File> files;
    std::string answer;
  };
  // Order follows the archive, so z.xml comes before a.XML. A file with an empty stream is no
  // member and counts as having no XML, whereas a member that is not a description leads to the
  // message about graphs. A good first member does not excuse a bad second one: the read fails as
  // a whole. The stray byte 0xFF comes back as the UTF-8 form of U+FFFD.
  const std::vector<Case> cases = {
      {"two description members in archive order", {{"z.xml", a}, {"pic.png", "x"}, {"a.XML", b}}, "a1;a2;b1;"},
      {"other XML members are passed over", {{"meta.xml", "<meta/>"}, {"d.xml", b}}, "b1;"},
      {"no XML member", {{"pic.png", "x"}, {"graph.xmlx", a}}, "sbsar has no description XML"},
      {"only empty-stream XML files", {{"d.xml", std::nullopt}}, "sbsar has no description XML"},
      {"no description among the members", {{"meta.xml", "<meta/>"}}, "sbsar description lists no graphs"},
      {"an empty graphs list", {{"d.xml", doc("")}}, "sbsar description lists no graphs"},
      {"second member without graphs", {{"a.xml", a}, {"b.xml", "<sbsdescription/>"}}, "xml: no <graphs>"},
      {"description not at the top", {{"a.xml", "<root><sbsdescription><graphs/></sbsdescription></root>"}},
       "xml: no <sbsdescription>"},
      {"a broken description", {{"a.xml", "<sbsdescription><graphs></sbsdescription>"}},
       "xml: mismatched </sbsdescription>"},
      {"invalid UTF-8 is replaced", {{"a.xml", doc("<graph label='\xFF'/>")}}, "\xEF\xBF\xBD;"},
  };
  for (const auto& c : cases) EXPECT_EQ(describe_archive(dir, c.files), c.answer) << c.what;
}

TEST(DescriptionModel, DescriptionOverTheMemberCapIsPassedOver) {
  TempDir dir("tovel-sbsar-");
  fx::Archive a;
  fx::Folder f;
  f.coder_id = {0x00};
  f.packed = fx::to_bytes(doc("<graph/>"));
  f.unpack_size = (64u << 20) + 1;  // declared only: never decoded
  // A single sub-stream fills the folder, so the member's size is the folder's declared size, one
  // byte over 64 MiB.
  f.substreams = {f.unpack_size};
  a.folders = {f};
  a.names = {"huge.xml"};
  a.empty = {false};
  fx::write_file(dir / "big.sbsar", fx::archive_bytes(a));
  OpenFile file(dir / "big.sbsar");
  auto r = read_sbsar_description(file.fd);
  // Must stop here on success, since error() is meaningful only for a failed result.
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "sbsar has no description XML");
}

// Runs the tool as a separate process, which checks what the library tests cannot: output text,
// error stream and exit code.
TEST(DescriptionTool, DescribeAndMembersOfASevenZipPackage) {
  TempDir dir("tovel-sbsar-");
  const auto src = dir / "pkg";
  std::filesystem::create_directories(src / "textures");
  fx::write_file(src / "textures" / "albedo.png", fx::random_bytes(200000, 3));
  // A byte order mark goes in front. Describing must skip it, while listing the members must
  // return it, as the base64 check below covers the raw bytes.
  const std::string desc = std::string("\xEF\xBB\xBF") + kDescription;
  fx::write_file(src / "brick.xml", desc);
  fx::write_file(src / "empty.xml", std::string_view(""));
  const auto pkg = dir / "brick.sbsar";
  // The way of packing must not show in the answer. The last round's archive stays in place and is
  // the one listed after the loop.
  for (const char* sw : {"-m0=LZMA -mhc=off", "-m0=LZMA2 -ms=off", "-m0=LZMA2"}) {
    tovel::sbsar::testing::seven_zip(src, pkg, sw);
    auto r = run_tool(dir.path(), "describe " + quote(pkg.string()));
    ASSERT_EQ(r.code, 0) << sw << ": " << r.err;
    EXPECT_EQ(r.out, std::string(R"({"graphs":)") + kGraphsJson + R"(,"engine":null,"maxSizeLog2":13,"source":"xml"})" + "\n")
        << sw;
  }

  auto r = run_tool(dir.path(), "members " + quote(pkg.string()));
  ASSERT_EQ(r.code, 0) << r.err;
  // Neither the image nor empty.xml appears: one is not XML, the other has no bytes.
  EXPECT_EQ(r.out, R"([{"name":"brick.xml","data":")" + tovel::base64_encode(desc) + "\"}]\n");

  // Repacks with a filter the reader refuses. The message goes to the error stream, standard
  // output stays empty and the exit code is 1.
  tovel::sbsar::testing::seven_zip(src, pkg, "-m0=BCJ -m1=LZMA");
  r = run_tool(dir.path(), "describe " + quote(pkg.string()));
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "7z: multi-coder folders (filters / encryption) are unsupported\n");
  // Passes an existing file that is no archive, so the failure is about its content and not its
  // absence.
  r = run_tool(dir.path(), "members " + quote((src / "brick.xml").string()));
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.err, "not a 7z archive\n");
  // A missing path is a usage error and has its own exit code, 2, apart from the 1 for packages
  // that cannot be read.
  r = run_tool(dir.path(), "describe");
  EXPECT_EQ(r.code, 2);
}

}  // namespace
