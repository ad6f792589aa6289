/*
 * Checks how CSV, TOML and YAML files are cut into pieces that can still be understood on their
 * own. CSV pieces repeat the header line, TOML is cut at its table headers, and YAML at its
 * documents and top-level keys. For the last two, each piece is written to a file and a Python
 * script parses the pieces, merges them and compares the result with the parsed whole, so a lost
 * or torn line shows up as a difference. This needs /usr/bin/python3 with the toml and yaml
 * packages.
 */
#include "ingest/record_chunkers.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>

#include "ingest_fixture.h"
#include "common/temp_dir.h"

namespace tq::ingest {
namespace {

std::vector<std::string> texts(const std::vector<ChunkPiece>& pieces) {
  std::vector<std::string> out;
  for (const ChunkPiece& p : pieces) out.push_back(p.text);
  return out;
}

// Runs a Python script over files and gives its standard output.
std::string run_python(const std::string& script, const std::vector<std::filesystem::path>& files,
                       const tq::testing::TempDir& dir) {
  const std::filesystem::path script_path = dir / "oracle.py";
  testing::write_file(script_path, script);
  // The Debian interpreter, where python3-toml and python3-yaml are installed.
  std::string command = "/usr/bin/python3 " + script_path.string();
  // Paths are joined without quotes, so they must hold no spaces or shell characters. Their order
  // is kept, and the scripts rely on it.
  for (const auto& f : files) command += " " + f.string();
  // Only standard output is read. If the script fails, its messages go to the test's own error
  // stream and the comparison with "same" fails.
  FILE* pipe = ::popen(command.c_str(), "r");
  if (!pipe) return "popen failed";
  std::string out;
  char buf[4096];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, pipe)) > 0) out.append(buf, n);
  ::pclose(pipe);
  return out;
}

// The whole text, then each piece (with a final line feed, as a file has
// one) in a file of its own.
std::vector<std::filesystem::path> write_pieces(const tq::testing::TempDir& dir, std::string_view whole,
                                                const std::vector<ChunkPiece>& pieces, std::string_view ext) {
  // The whole text has to come first: the scripts read their first argument as the whole and the
  // others as pieces.
  std::vector<std::filesystem::path> files = {dir / ("whole." + std::string(ext))};
  testing::write_file(files[0], whole);
  for (size_t i = 0; i < pieces.size(); ++i) {
    files.push_back(dir / ("piece" + std::to_string(i) + "." + std::string(ext)));
    // The added line feed matters for a YAML block such as "script: |", whose value ends in a line
    // feed. Without it the piece would parse to a different string than the whole.
    testing::write_file(files.back(), pieces[i].text + "\n");
  }
  return files;
}

TEST(RecordBatchTest, CsvBatchesUnderTheHeader) {
  // Starts with a byte order mark, which must be gone from the pieces: their text begins with id.
  std::string csv = "\xEF\xBB\xBFid,\"name\",note\n";
  for (int i = 1; i <= 250; ++i) csv += std::to_string(i) + ",n" + std::to_string(i) + ",x\n";
  const std::vector<ChunkPiece> pieces = chunk_record_batches(csv, ',');
  ASSERT_EQ(pieces.size(), 3u);
  for (const ChunkPiece& p : pieces) {
    EXPECT_EQ(p.kind, PieceKind::Table);
    // The label joins the parsed column names, without quotes, while the text keeps the header
    // line as it was written.
    EXPECT_EQ(p.heading_path, std::vector<std::string>{"id, name, note"});
    EXPECT_TRUE(p.text.starts_with("id,\"name\",note\n")) << p.text.substr(0, 30);
  }
  EXPECT_TRUE(pieces[2].text.ends_with("250,n250,x"));
  // Header and 50 rows make 51 lines with no line feed at the end, so the first two pieces hold
  // the other 200 rows.
  EXPECT_EQ(std::count(pieces[2].text.begin(), pieces[2].text.end(), '\n'), 50);
}

TEST(RecordBatchTest, QuotedRecordsAndLabels) {
  std::string header;
  // Twelve columns, of which the label names only the first eight. A file with nothing but a
  // header still gives one piece.
  for (int i = 1; i <= 12; ++i) header += (i > 1 ? "\t" : "") + std::string("c") + std::to_string(i);
  const std::vector<ChunkPiece> only = chunk_record_batches(header + "\n", '\t');
  ASSERT_EQ(only.size(), 1u);
  EXPECT_EQ(only[0].text, header);
  EXPECT_EQ(only[0].heading_path, std::vector<std::string>{"c1, c2, c3, c4, c5, c6, c7, c8"});

  // Line feeds inside quotes belong to the record, even an empty line. The empty line between the
  // two records is dropped.
  const std::string csv = "a,b\n1,\"line one\nline two\n\nline four\"\n\n2,x\n";
  const std::vector<ChunkPiece> quoted = chunk_record_batches(csv, ',');
  ASSERT_EQ(quoted.size(), 1u);
  EXPECT_EQ(quoted[0].text, "a,b\n1,\"line one\nline two\n\nline four\"\n2,x");

  // A quote that is not closed would otherwise take in the rest of the file. The opening line and
  // l0 to l48 are the 50 lines of the open record, so l49 begins the next one.
  std::string runaway = "h\n\"never closed\n";
  for (int i = 0; i < 60; ++i) runaway += "l" + std::to_string(i) + "\n";
  const std::vector<ChunkPiece> cut = chunk_record_batches(runaway, ',');
  ASSERT_EQ(cut.size(), 1u);
  // The open record holds 50 lines; the next line starts a record of its own.
  EXPECT_NE(cut[0].text.find("l48\nl49"), std::string::npos);
  // The header, the opening line and 60 more make 62 lines, so 61 line feeds mean that no line was
  // lost.
  EXPECT_EQ(std::count(cut[0].text.begin(), cut[0].text.end(), '\n'), 61);
}

TEST(RecordBatchTest, ContinuationPiecesRepeatTheHeader) {
  const std::string header = "alpha,beta";
  std::string csv = header + "\n";
  // A row takes 120 + 2 + 1 = 123 bytes, so the hundred come to 12300. That cannot fit the 6000
  // bytes checked below, so size forces the split here.
  for (int i = 0; i < 100; ++i) csv += std::string(120, static_cast<char>('a' + i % 26)) + ",v\n";
  const std::vector<ChunkPiece> pieces = chunk_record_batches(csv, ',');
  ASSERT_GE(pieces.size(), 2u);
  for (size_t i = 1; i < pieces.size(); ++i) EXPECT_TRUE(pieces[i].text.starts_with(header + "\n")) << i;
  // The limit includes the repeated header.
  for (const ChunkPiece& p : pieces) EXPECT_LE(p.text.size(), 6000u);
}

TEST(TomlSectionsTest, OneSectionPerTableReadBackByTheParser) {
  const std::string toml =
      "title = \"demo\"\n"
      "ports = [\n  8000,\n  8001,\n]\n\n"
      "[server]\nhost = \"localhost\"\n\n"
      "[database.main]\nuser = \"app\"\n\n"
      "[[plugins]]\nname = \"a\"\n\n"
      "[[plugins]]\nname = \"b\"\n";
  const std::vector<ChunkPiece> pieces = toml_sections(toml);
  // The keys before the first table header form one section, then come server, database.main and
  // each of the two plugins entries. The lines inside the ports list start no section, as none of
  // them begins with a bracket that opens.
  ASSERT_EQ(pieces.size(), 5u);
  for (const ChunkPiece& p : pieces) {
    EXPECT_EQ(p.kind, PieceKind::Text);
    EXPECT_TRUE(p.heading_path.empty());
  }
  tq::testing::TempDir dir("tq-toml");
  // Tables are merged key by key and lists are appended, so the two plugins sections add up to the
  // list of two in the whole file. The pieces must be read in order for that list to match.
  const std::string oracle = R"(import sys, toml
def merge(a, b):
    for k, v in b.items():
        if k in a and isinstance(a[k], dict) and isinstance(v, dict):
            merge(a[k], v)
        elif k in a and isinstance(a[k], list) and isinstance(v, list):
            a[k].extend(v)
        else:
            a[k] = v
whole = toml.load(sys.argv[1])
merged = {}
for path in sys.argv[2:]:
    merge(merged, toml.load(path))
print("same" if merged == whole else "differ %r %r" % (merged, whole))
)";
  EXPECT_EQ(run_python(oracle, write_pieces(dir, toml, pieces, "toml"), dir), "same\n");
}

TEST(TomlSectionsTest, IndentedBracketLineStartsASection) {
  // Sections are found line by line, without following open lists: a line whose first character
  // after the indent is an opening bracket starts a new one.
  EXPECT_EQ(texts(toml_sections("a = [\n  [1, 2],\n]\n")), (std::vector<std::string>{"a = [", "  [1, 2],\n]"}));
  EXPECT_TRUE(toml_sections(" \n\t\n").empty());
}

TEST(YamlDocumentsTest, BlocksReadBackByTheParser) {
  // Covers a leading comment, dashes at the left edge below a key, a block with an empty line
  // inside, a value with a colon in it, and a second document that is a plain list.
  std::string yaml =
      "# settings\n"
      "name: demo\n"
      "server:\n  host: localhost\n  port: 8080\n"
      "items:\n- one\n- two\n"
      "script: |\n  echo a\n\n  echo b\n"
      "url: http://example.com/a\n"
      "---\n"
      "- first\n- second\n";
  const std::vector<ChunkPiece> pieces = yaml_documents(yaml);
  std::vector<std::vector<std::string>> paths;
  for (const ChunkPiece& p : pieces) paths.push_back(p.heading_path);
  // The leading comment gets a piece with just the document in its path. Items without a key above
  // them are filed under the name items, as in document 2.
  const std::vector<std::vector<std::string>> want = {
      {"document 1"},          {"document 1", "name"}, {"document 1", "server"},
      {"document 1", "items"}, {"document 1", "script"}, {"document 1", "url"},
      {"document 2", "items"},
  };
  ASSERT_EQ(paths, want);
  tq::testing::TempDir dir("tq-yaml");
  // The comment piece parses to nothing and is passed over. Mappings are collected for the first
  // document and lists for the second, which works because the sample has exactly one of each.
  const std::string oracle = R"(import sys, yaml
docs = list(yaml.safe_load_all(open(sys.argv[1])))
merged = [dict(), []]
for path in sys.argv[2:]:
    v = yaml.safe_load(open(path))
    if isinstance(v, dict):
        merged[0].update(v)
    elif isinstance(v, list):
        merged[1].extend(v)
print("same" if merged[0] == docs[0] and merged[1] == docs[1] else "differ %r %r" % (merged, docs))
)";
  EXPECT_EQ(run_python(oracle, write_pieces(dir, yaml, pieces, "yaml"), dir), "same\n");
}

TEST(YamlDocumentsTest, DocumentNumbersAndItemBlocks) {
  // A separator at the very start opens document 1, not document 2. In the next case the empty
  // document between two separators is not counted either, so b lands in document 2.
  EXPECT_EQ(yaml_documents("---\na: 1\n")[0].heading_path, (std::vector<std::string>{"document 1", "a"}));
  const std::vector<ChunkPiece> two = yaml_documents("---\n---\na: 1\n---\nb: 2\n");
  ASSERT_EQ(two.size(), 2u);
  EXPECT_EQ(two[1].heading_path, (std::vector<std::string>{"document 2", "b"}));
  std::string list;
  // A long list is cut into batches of items: 120 give three pieces, the last with 20 items and so
  // 19 line feeds.
  for (int i = 0; i < 120; ++i) list += "- i" + std::to_string(i) + "\n";
  const std::vector<ChunkPiece> items = yaml_documents(list);
  ASSERT_EQ(items.size(), 3u);
  EXPECT_EQ(std::count(items[2].text.begin(), items[2].text.end(), '\n'), 19);
  // Quoted keys start blocks of their own, even an empty one. The text keeps the quotes, while the
  // path in the next check drops them.
  EXPECT_EQ(texts(yaml_documents("\"\": x\n'k': v\n")), (std::vector<std::string>{"\"\": x", "'k': v"}));
  EXPECT_EQ(yaml_documents("'k': v\n")[0].heading_path, (std::vector<std::string>{"document 1", "k"}));
  EXPECT_TRUE(yaml_documents("\n  \n").empty());
  // The comment after the value is cut off. A line without a colon has no value, which differs
  // from an empty one.
  EXPECT_EQ(yaml_key_value("a: b # c"), "b");
  EXPECT_EQ(yaml_key_value("none"), std::nullopt);
}

}  // namespace
}  // namespace tq::ingest
