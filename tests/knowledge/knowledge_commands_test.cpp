// Importing single files, removing documents and folders, the graph through
// its command, and who may call what.
#include "knowledge_fixture.h"

using tovel::testing_support::write_cairo_pdf;

namespace {

// Drops white space and the form feeds that pdftotext puts between pages, so texts can be compared
// whatever their line breaks or chunk borders. The cast is needed because isspace is undefined for
// negative char values.
std::string squash(std::string s) {
  std::erase_if(s, [](char c) { return std::isspace(static_cast<unsigned char>(c)) || c == '\f'; });
  return s;
}

}  // namespace

TEST_F(KnowledgeApp, ImportsMarkdownAndPdfWithAPrivateCopy) {
  const std::string para = "The studio handbook explains how reviews work and who signs off each stage.";
  ASSERT_TRUE(write_cairo_pdf((root_ / "in" / "Report.PDF").string(), {para, "Second page: " + para}));
  put(root_ / "in" / "notes.MD", "---\ntags: [studio, 'Review']\n---\n# Reviews\n" + para + "\n");

  Json pdf = ok("caps_knowledge_import_file", {{"pluginId", "graph"}, {"path", (root_ / "in" / "Report.PDF").string()}});
  EXPECT_EQ(pdf["name"], "Report.PDF");
  EXPECT_EQ(pdf["sourceType"], "pdf");
  // The count stays 0 although the PDF has two pages, and its chunk has no "page" key either. Both
  // pages together fit into one chunk.
  EXPECT_EQ(pdf["pageCount"], 0);
  EXPECT_EQ(pdf["chunkCount"], 1);
  EXPECT_FALSE(pdf.contains("sourcePath"));
  EXPECT_FALSE(pdf.contains("tags"));
  const fs::path kdir = root_ / "data" / "knowledge";
  // The copy is named after the document id and keeps the extension as the source spells it, here
  // ".PDF".
  EXPECT_EQ(slurp(kdir / "docs" / (pdf["id"].get<std::string>() + ".PDF")), slurp(root_ / "in" / "Report.PDF"));

  Json md = ok("caps_knowledge_import_file", {{"pluginId", "graph"}, {"path", (root_ / "in" / "notes.MD").string()}});
  EXPECT_EQ(md["sourceType"], "markdown");
  // Quotes around a tag are removed, but its case is kept.
  EXPECT_EQ(md["tags"], Json::parse(R"(["studio","Review"])"));
  EXPECT_TRUE(fs::exists(kdir / "docs" / (md["id"].get<std::string>() + ".MD")));

  // The stored text is what the reference extractor reads from the file.
  Json index = Json::parse(slurp(kdir / "index.json"));
  // Entries stand in the order of import, so index[0] is the PDF and index[1] the markdown file.
  ASSERT_EQ(index.size(), 2u);
  std::string stored;
  for (const auto& c : index[0]["chunks"]) stored += c["text"].get<std::string>();
  EXPECT_EQ(squash(stored), squash(run_command("pdftotext '" + (root_ / "in" / "Report.PDF").string() + "' -")));
  EXPECT_FALSE(index[0]["chunks"][0].contains("page"));
  EXPECT_EQ(index[1]["chunks"][0]["section"], "Reviews");
  EXPECT_FALSE(index[0].contains("sourcePath"));

  // The same file again is a second document with its own copy.
  Json again = ok("caps_knowledge_import_file", {{"pluginId", "graph"}, {"path", (root_ / "in" / "notes.MD").string()}});
  EXPECT_NE(again["id"], md["id"]);
  EXPECT_EQ(docs().size(), 3u);
  // One announcement for each import, numbered from 1 upwards.
  EXPECT_EQ(revisions(), (std::vector<std::uint64_t>{1, 2, 3}));

  // Removing a document deletes its copy and announces; an unknown id does neither.
  EXPECT_TRUE(ok("caps_knowledge_remove_doc", {{"pluginId", "graph"}, {"id", md["id"]}}).is_null());
  // Copies start with their document's id, so the prefix finds one under whatever extension. The
  // second import of notes.MD has another id, and its copy stays.
  for (auto& e : fs::directory_iterator(kdir / "docs")) {
    EXPECT_FALSE(e.path().filename().string().starts_with(md["id"].get<std::string>())) << e.path();
  }
  EXPECT_EQ(docs().size(), 2u);
  std::string before = slurp(kdir / "index.json");
  EXPECT_TRUE(ok("caps_knowledge_remove_doc", {{"pluginId", "graph"}, {"id", "nope"}}).is_null());
  // Three imports and one removal make four; the unknown id adds none and leaves the index as it
  // was.
  EXPECT_EQ(revisions().size(), 4u);
  EXPECT_EQ(slurp(kdir / "index.json"), before);
}

TEST_F(KnowledgeApp, ImportRefusals) {
  const fs::path in = root_ / "in";
  // Long enough to make a chunk, so the refusal can come only from the file type and not from too
  // little text.
  put(in / "report.TXT", "plain text that is long enough to be a chunk if it were read at all");
  ASSERT_TRUE(write_cairo_pdf((in / "scan.pdf").string(), {"", ""}));
  ASSERT_TRUE(write_cairo_pdf((in / "whole.pdf").string(), {text_of(300, "word")}));
  std::string whole = slurp(in / "whole.pdf");
  // Cutting off the last two thirds also removes the end of the file, where a PDF keeps its
  // cross-reference table and trailer.
  put(in / "truncated.pdf", whole.substr(0, whole.size() / 3));
  put(in / "latin1.md", "caf\xE9 and a long enough line of text to make one whole chunk");
  put(in / "front.md", "---\ntags: [a]\n---\n");
  put(in / "short.md", "too short");
  // README is never written, yet its error names the type, so the type is checked before the file
  // is opened. The file front.md holds nothing but front matter, which doesn't count as text.
  struct Case {
    std::string file;
    std::string code;
    std::string message;  // a prefix
  } cases[] = {
      {"report.TXT", "invalidArgument", "unsupported file type"},
      {"README", "invalidArgument", "unsupported file type"},
      {"scan.pdf", "invalidArgument", "no extractable text"},
      {"truncated.pdf", "io", "PDF extraction failed: "},
      {"missing.pdf", "io", "PDF extraction failed: No such file or directory"},
      {"missing.md", "io", "No such file or directory (os error 2)"},
      {"latin1.md", "io", "stream did not contain valid UTF-8"},
      {"front.md", "invalidArgument", "no extractable text"},
      {"short.md", "invalidArgument", "no extractable text"},
  };
  for (const auto& c : cases) {
    Json e = err("caps_knowledge_import_file", {{"pluginId", "graph"}, {"path", (in / c.file).string()}});
    EXPECT_EQ(e["code"], c.code) << c.file << e.dump();
    EXPECT_TRUE(e["message"].get<std::string>().starts_with(c.message)) << c.file << e.dump();
    EXPECT_FALSE(e.contains("retryable")) << c.file;
    // The reason comes once, after the prefix.
    std::string m = e["message"];
    // The search starts at position 1, so the prefix at position 0 is allowed and a second one is
    // found.
    EXPECT_EQ(m.find("PDF extraction failed", 1), std::string::npos) << m;
  }
  EXPECT_TRUE(docs().empty());
  // A refused import doesn't even create the folder for the copies.
  EXPECT_FALSE(fs::exists(root_ / "data" / "knowledge" / "docs" ));
  EXPECT_TRUE(revisions().empty());
}

TEST_F(KnowledgeApp, AFailedSaveLeavesNothingBehind) {
  put(root_ / "in" / "a.md", text_of(20, "alpha"));
  // A file can't replace a directory, least of all one with something in it, so every save of the
  // index fails from here on.
  fs::create_directories(root_ / "data" / "knowledge" / "index.json" / "blocker");
  Json e = err("caps_knowledge_import_file", {{"pluginId", "graph"}, {"path", (root_ / "in" / "a.md").string()}});
  EXPECT_EQ(e["code"], "io");
  EXPECT_TRUE(e["message"].get<std::string>().starts_with("io error at ")) << e.dump();
  EXPECT_TRUE(docs().empty());
  // The folder must exist, as is_empty throws for a missing path. The copy made for the import has
  // to be gone again, or it would stay behind with no document pointing to it.
  EXPECT_TRUE(fs::is_empty(root_ / "data" / "knowledge" / "docs"));
  EXPECT_TRUE(revisions().empty());

  put(root_ / "notes" / "n.md", text_of(20, "beta"));
  fs::create_directories(root_ / "data" / "knowledge" / "folders.json" / "blocker");
  e = err("caps_knowledge_add_folder", {{"pluginId", "graph"}, {"path", (root_ / "notes").string()}});
  EXPECT_EQ(e["code"], "io");
  // The folder must not stay in the list when it couldn't be saved.
  EXPECT_TRUE(ok("caps_knowledge_folders", {{"pluginId", "graph"}}).empty());
}

TEST_F(KnowledgeApp, RemovingAFolderDropsOnlyItsDocuments) {
  put(root_ / "one" / "a.md", text_of(20, "alpha"));
  put(root_ / "two" / "b.md", text_of(20, "beta"));
  put(root_ / "in" / "c.md", text_of(20, "gamma"));
  Json one = ok("caps_knowledge_add_folder", {{"pluginId", "graph"}, {"path", (root_ / "one").string()}});
  ok("caps_knowledge_add_folder", {{"pluginId", "graph"}, {"path", (root_ / "two").string()}});
  ok("caps_knowledge_import_file", {{"pluginId", "graph"}, {"path", (root_ / "in" / "c.md").string()}});
  ASSERT_EQ(docs().size(), 3u);

  EXPECT_TRUE(ok("caps_knowledge_remove_folder", {{"pluginId", "graph"}, {"id", one["id"]}}).is_null());
  Json left = docs();
  // Only a.md came from the removed folder. c.md was imported on its own and belongs to no folder,
  // so it stays along with b.md.
  ASSERT_EQ(left.size(), 2u);
  EXPECT_EQ(left[0]["name"], "b.md");
  EXPECT_EQ(left[1]["name"], "c.md");
  EXPECT_TRUE(fs::exists(root_ / "one" / "a.md"));  // the source stays
  Json folders = ok("caps_knowledge_folders", {{"pluginId", "graph"}});
  ASSERT_EQ(folders.size(), 1u);
  EXPECT_EQ(folders[0]["path"], (root_ / "two").string());

  // An unknown id rewrites both files and still announces.
  fs::remove(root_ / "data" / "knowledge" / "folders.json");
  fs::remove(root_ / "data" / "knowledge" / "index.json");
  auto before = revisions().size();
  EXPECT_TRUE(ok("caps_knowledge_remove_folder", {{"pluginId", "graph"}, {"id", "nope"}}).is_null());
  EXPECT_TRUE(fs::exists(root_ / "data" / "knowledge" / "folders.json"));
  EXPECT_TRUE(fs::exists(root_ / "data" / "knowledge" / "index.json"));
  EXPECT_EQ(revisions().size(), before + 1);
}

TEST_F(KnowledgeApp, GraphThroughItsCommand) {
  put(root_ / "notes" / "Roadmap.md", text_of(20, "goal") + "\n[[Missing Thing]] and [[Idea]]");
  put(root_ / "notes" / "Idea.md", "---\ntags: [Design]\n---\n" + text_of(20, "idea"));
  ok("caps_knowledge_add_folder", {{"pluginId", "graph"}, {"path", (root_ / "notes").string()}});
  Json g = ok("caps_knowledge_graph", {{"pluginId", "graph"}, {"mode", "links"}});
  // Two documents and one ghost, which stands in for the link target "Missing Thing" that no
  // document has. Roadmap's two links give the two edges.
  ASSERT_EQ(g["nodes"].size(), 3u);
  EXPECT_EQ(g["nodes"][2]["kind"], "ghost");
  EXPECT_EQ(g["edges"].size(), 2u);
  EXPECT_FALSE(g.contains("note"));
  Json tags = ok("caps_knowledge_graph", {{"pluginId", "graph"}, {"mode", "tags"}});
  // Tag nodes come after the documents, and the name gets a "#" but keeps its case.
  EXPECT_EQ(tags["nodes"].back()["name"], "#Design");
  for (int i = 0; i < 7; ++i) put(root_ / "ring" / ("r" + std::to_string(i) + ".md"), "We see the roadmap. " + text_of(20, "w"));
  ok("caps_knowledge_add_folder", {{"pluginId", "graph"}, {"path", (root_ / "ring").string()}});
  Json folders = ok("caps_knowledge_graph", {{"pluginId", "graph"}, {"mode", "folders"}});
  EXPECT_EQ(folders["note"], "1 large folder shown as a ring.");
  // A closed ring of 7 has 7 edges, and the pair adds 1. Linking each of the 7 with all the others
  // would take 21.
  EXPECT_EQ(folders["edges"].size(), 8u);  // the pair in "notes" and the ring of 7
  Json mentions = ok("caps_knowledge_graph", {{"pluginId", "graph"}, {"mode", "mentions"}});
  std::size_t to_roadmap = 0;
  for (const auto& e : mentions["edges"]) {
    EXPECT_EQ(e["directed"], true);
    // An edge refers to its ends by position in the node list, so "b" is an index and not an id.
    // The text says "roadmap" in lower case, so a name is matched without regard to case.
    to_roadmap += mentions["nodes"][e["b"].get<std::size_t>()]["name"] == "Roadmap";
  }
  EXPECT_EQ(to_roadmap, 7u);
  // With no "mode" the call fails while its arguments are read, and the error is a bare string
  // instead of an object with a code.
  Json missing = err("caps_knowledge_graph", {{"pluginId", "graph"}});
  EXPECT_TRUE(missing.is_string()) << missing.dump();  // the shell's argument error
}

TEST_F(KnowledgeApp, WhoMayCallWhat) {
  put(root_ / "notes" / "a.md", text_of(20, "alpha"));
  const std::string folder = (root_ / "notes").string();
  struct Cmd {
    const char* name;
    Json extra;
  } cmds[] = {
      {"caps_knowledge_docs", Json::object()},
      {"caps_knowledge_folders", Json::object()},
      {"caps_knowledge_add_folder", {{"path", folder}}},
      {"caps_knowledge_remove_folder", {{"id", "x"}}},
      {"caps_knowledge_import_file", {{"path", folder + "/a.md"}}},
      {"caps_knowledge_remove_doc", {{"id", "x"}}},
      {"caps_knowledge_graph", {{"mode", "links"}}},
  };
  // Each command is tried by a plug-in without the capability, by one that isn't installed, and
  // with no arguments at all. Commands that change things ask for the same "knowledge:read" as
  // those that only read.
  for (const auto& c : cmds) {
    Json args = c.extra;
    args["pluginId"] = "plain";
    Json e = err(c.name, args);
    EXPECT_EQ(e, Json::parse(R"({"code":"permissionDenied","message":"plugin 'plain' did not declare the 'knowledge:read' capability","retryable":false})"))
        << c.name;
    args["pluginId"] = "ghost";
    EXPECT_EQ(err(c.name, args)["message"], "plugin 'ghost' is not installed / not compatible") << c.name;
    Json no_args = err(c.name, Json::object());
    EXPECT_TRUE(no_args.is_string()) << c.name;
  }
  // The folder and file paths above were valid, so an empty list shows that the refused calls
  // changed nothing.
  EXPECT_TRUE(docs().empty());
  EXPECT_TRUE(ok("caps_knowledge_folders", {{"pluginId", "graph"}}).empty());
}
