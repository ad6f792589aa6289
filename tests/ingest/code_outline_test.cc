#include "ingest/code_outline.h"

#include <gtest/gtest.h>

namespace tq::ingest {
namespace {

using Path = std::vector<std::string>;

std::vector<Path> paths_of(const std::vector<ChunkPiece>& pieces) {
  std::vector<Path> out;
  for (const ChunkPiece& p : pieces) out.push_back(p.heading_path);
  return out;
}

TEST(CodeOutlineTest, RustItemsGapsAndImplMethods) {
  const std::string source =
      "//! Crate docs.\n"
      "use std::fmt;\n"
      "\n"
      "fn alpha() -> u32 {\n"
      "    1\n"
      "}\n"
      "\n"
      "struct Point { x: i32 }\n"
      "\n"
      "impl fmt::Display for Point {\n"
      "    fn fmt(&self, f: &mut fmt::Formatter) -> fmt::Result {\n"
      "        write!(f, \"{}\", self.x)\n"
      "    }\n"
      "    fn other(&self) {}\n"
      "}\n"
      "\n"
      "impl Point {}\n"
      "const LIMIT: u32 = 3;\n";
  const std::vector<ChunkPiece> pieces = code_outline_chunks("src/lib.rs", source, CodeGrammar::Rust);
  const std::vector<Path> want = {
      {},
      {"fn alpha"},
      {"struct Point"},
      {"impl fmt::Display for Point", "fn fmt"},
      {"impl fmt::Display for Point", "fn other"},
      {"impl Point"},
      {},
  };
  ASSERT_EQ(paths_of(pieces), want);
  EXPECT_EQ(pieces[0].text, "//! Crate docs.\nuse std::fmt;");
  EXPECT_EQ(pieces[1].text, "// lib.rs:4-6\nfn alpha() -> u32 {\n    1\n}");
  EXPECT_TRUE(pieces[3].text.starts_with("// lib.rs:11-13\nfn fmt(")) << pieces[3].text;
  EXPECT_EQ(pieces[4].text, "// lib.rs:14-14\nfn other(&self) {}");
  EXPECT_EQ(pieces[5].text, "// lib.rs:17-17\nimpl Point {}");
  EXPECT_EQ(pieces[6].text, "const LIMIT: u32 = 3;");
  for (const ChunkPiece& p : pieces) EXPECT_EQ(p.kind, PieceKind::Text);
}

TEST(CodeOutlineTest, BashFunctionsAndCommands) {
  const std::string script =
      "#!/bin/bash\n"
      "set -e\n"
      "greet() {\n"
      "  echo hi\n"
      "}\n"
      "echo between\n"
      "function bye {\n"
      "  echo bye\n"
      "}\n"
      "greet\n";
  const std::vector<ChunkPiece> pieces = code_outline_chunks("run.sh", script, CodeGrammar::Bash);
  const std::vector<Path> want = {{}, {"function greet"}, {}, {"function bye"}, {}};
  ASSERT_EQ(paths_of(pieces), want);
  EXPECT_EQ(pieces[0].text, "#!/bin/bash\nset -e");
  EXPECT_EQ(pieces[1].text, "// run.sh:3-5\ngreet() {\n  echo hi\n}");
  EXPECT_EQ(pieces[2].text, "echo between");
  EXPECT_EQ(pieces[4].text, "greet");
}

TEST(CodeOutlineTest, FallbacksAndLongItems) {
  // Over the parse limit: line groups.
  std::string big;
  while (big.size() <= kCodeOutlineMaxBytes) big += "fn f() {}\n";
  const std::vector<ChunkPiece> groups = code_outline_chunks("big.rs", big, CodeGrammar::Rust);
  ASSERT_FALSE(groups.empty());
  EXPECT_TRUE(groups[0].heading_path.empty());
  EXPECT_FALSE(groups[0].text.starts_with("//"));
  // Statements only: the whole trimmed text as gap pieces.
  EXPECT_EQ(code_outline_chunks("a.sh", "\n echo a\necho b \n", CodeGrammar::Bash),
            (std::vector<ChunkPiece>{{"echo a\necho b", {}, PieceKind::Text}}));
  EXPECT_TRUE(code_outline_chunks("w.rs", " \n\t\n", CodeGrammar::Rust).empty());
  // A name that is not UTF-8.
  const std::vector<ChunkPiece> unknown =
      code_outline_chunks(std::filesystem::path(std::string("bad\xff.rs")), "fn x() {}\n", CodeGrammar::Rust);
  ASSERT_EQ(unknown.size(), 1u);
  EXPECT_TRUE(unknown[0].text.starts_with("// (unknown file):1-1\n"));
  // A function over 6000 bytes: several pieces, the header on the first only.
  std::string body = "fn long() {\n";
  for (int i = 0; i < 400; ++i) body += "    let value_" + std::to_string(i) + " = " + std::to_string(i) + ";\n";
  body += "}\n";
  const std::vector<ChunkPiece> long_pieces = code_outline_chunks("l.rs", body, CodeGrammar::Rust);
  ASSERT_GT(long_pieces.size(), 1u);
  for (size_t i = 0; i < long_pieces.size(); ++i) {
    EXPECT_EQ(long_pieces[i].heading_path, Path{"fn long"});
    EXPECT_EQ(long_pieces[i].text.starts_with("// l.rs:"), i == 0);
  }
}

}  // namespace
}  // namespace tq::ingest
