#include "ingest/embed_expansion.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <map>

#include "base/crc32c.h"
#include "ingest_fixture.h"
#include "common/temp_dir.h"

namespace tq::ingest {
namespace {

namespace fs = std::filesystem;
using testing::write_file;

std::string crc_hex(std::string_view text) {
  char buf[9];
  std::snprintf(buf, sizeof buf, "%08x", base::crc32c(text.data(), text.size()));
  return buf;
}

std::string stamp_line(std::string_view path, std::string_view inserted) {
  std::string line(path);
  line.push_back('\0');
  return line + crc_hex(inserted) + "\n";
}

// An index and reader over notes held in memory.
struct MemoryVault {
  std::map<std::string, std::string> notes;
  notes::NoteIndex index() const {
    std::vector<notes::NoteEntry> entries;
    for (const auto& [path, text] : notes) entries.push_back({path, {}});
    return notes::build_note_index(std::move(entries));
  }
  NoteTextReader reader() const {
    return [this](std::string_view path) -> std::optional<std::string> {
      const auto it = notes.find(std::string(path));
      if (it == notes.end()) return std::nullopt;
      return it->second;
    };
  }
};

TEST(EmbedExpansionTest, NotesHeadingsBlocksAndAttachments) {
  MemoryVault vault;
  vault.notes["Home.md"] = "";
  vault.notes["Other.md"] = "---\ntitle: O\n---\n  Other body  \n";
  vault.notes["Sections.md"] = "intro\n## Risks\nr1\n### Deeper\nr2\n## Next\nn\n";
  vault.notes["Blocks.md"] = "para one\nline two ^blk\n\nlast line ^end2\n";
  vault.notes["Marked.md"] = "first ^abc\nsecond\n";
  const notes::NoteIndex index = vault.index();

  const EmbedExpansion plain = expand_note_embeds("see ![[Other]] end", "Home.md", index, vault.reader());
  EXPECT_EQ(plain.text, "see \nOther body\n end");
  EXPECT_EQ(plain.stamp_text, stamp_line("Other.md", "Other body"));
  EXPECT_EQ(plain.unresolved, 0u);

  EXPECT_EQ(expand_note_embeds("![[Sections#Risks]]", "Home.md", index, vault.reader()).text,
            "\n## Risks\nr1\n### Deeper\nr2\n");
  EXPECT_EQ(expand_note_embeds("![[Blocks#^blk]]", "Home.md", index, vault.reader()).text, "\npara one\nline two\n");
  EXPECT_EQ(expand_note_embeds("![[Marked]]", "Home.md", index, vault.reader()).text, "\nfirst\nsecond\n");

  const EmbedExpansion attachments =
      expand_note_embeds("a ![[pic.png]] b ![[doc.pdf|300]] c", "Home.md", index, vault.reader());
  EXPECT_EQ(attachments.text, "a  b  c");
  EXPECT_EQ(attachments.stamp_text, "");
}

TEST(EmbedExpansionTest, SelfMissingFencesAndLimits) {
  MemoryVault vault;
  vault.notes["Home.md"] = "home";
  vault.notes["Sections.md"] = "## A\nx\n";
  vault.notes["Aliased.md"] = "---\naliases: [Nick]\n---\nz";
  for (int i = 0; i < 25; ++i) vault.notes["n" + std::to_string(i) + ".md"] = "t" + std::to_string(i);
  const notes::NoteIndex index = vault.index();

  EXPECT_EQ(expand_note_embeds("![[Home]]![[Sections#Nope]]", "Home.md", index, vault.reader()).text, "");
  const EmbedExpansion missing = expand_note_embeds("![[Ghost#x]] ![[Nick]]", "Home.md", index, vault.reader());
  EXPECT_EQ(missing.text, " ");
  EXPECT_EQ(missing.unresolved, 2u);
  EXPECT_EQ(missing.stamp_text, std::string("ghost\0missing\nnick\0missing\n", 27));
  EXPECT_EQ(expand_note_embeds("```\n![[Sections]]\n```\n", "Home.md", index, vault.reader()).text,
            "```\n![[Sections]]\n```\n");
  EXPECT_EQ(expand_note_embeds("![[open", "Home.md", index, vault.reader()).text, "![[open");

  std::string many;
  for (int i = 0; i < 25; ++i) many += "![[n" + std::to_string(i) + "]]";
  const EmbedExpansion limited = expand_note_embeds(many, "Home.md", index, vault.reader());
  EXPECT_EQ(std::count(limited.text.begin(), limited.text.end(), 't'), 20);
  EXPECT_EQ(std::count(limited.stamp_text.begin(), limited.stamp_text.end(), '\n'), 20);

  vault.notes["Long.md"] = std::string(30000, 'y');
  const notes::NoteIndex bigger = vault.index();
  EXPECT_EQ(expand_note_embeds("![[Long]]", "Home.md", bigger, vault.reader()).text, "\n" + std::string(20000, 'y') + "\n");
}

TEST(EmbedExpansionTest, VaultEmbedsUseTheConnectorsOwnScan) {
  tq::testing::TempDir dir("tq-embed");
  const fs::path root = dir.path();
  write_file(root / "Home.md", "![[Diary]] ![[Public]]");
  write_file(root / "private/Diary.md", "secret diary");
  write_file(root / "Public.md", "open text");
  sources::ScanSettings settings;
  settings.exclude_folders = {"Private"};
  const std::optional<EmbedExpansion> expansion =
      expand_vault_embeds(root / "Home.md", "Home.md", "![[Diary]] ![[Public]]", settings);
  ASSERT_TRUE(expansion.has_value());
  EXPECT_EQ(expansion->text, " \nopen text\n");
  EXPECT_EQ(expansion->unresolved, 1u);

  // A note created after the index was built is found by the one rebuild.
  write_file(root / "Late.md", "late");
  const std::optional<EmbedExpansion> late = expand_vault_embeds(root / "Home.md", "Home.md", "![[Late]]", settings);
  ASSERT_TRUE(late.has_value());
  EXPECT_EQ(late->text, "\nlate\n");
  EXPECT_EQ(expand_vault_embeds(root / "Home.md", "Home.md", "no embeds", settings), std::nullopt);
}

}  // namespace
}  // namespace tq::ingest
