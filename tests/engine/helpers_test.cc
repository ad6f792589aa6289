// The small helpers other parts of the system call: text terms, front-matter
// lines, mail addresses, organisation members, the key stream fold, ignore
// patterns, training samples, source chunks and the embedded-note reader.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include "engine/embedded_note.h"
#include "engine/source_chunks.h"
#include "engine/sync_helpers.h"
#include "engine/text_helpers.h"
#include "store/store_test_util.h"

namespace tq::engine {
namespace {

namespace fs = std::filesystem;
using Strings = std::vector<std::string>;

TEST(TextHelpersTest, ContentTerms) {
  EXPECT_EQ(content_terms("The quick \xc3\x84pfel-Kuchen cost MORE than 100g of gold"),
            (Strings{"quick", "\xc3\xa4pfel", "kuchen", "cost", "100g", "gold"}));
  // Three bytes before lowercasing, four after: dropped.
  EXPECT_TRUE(content_terms("\xc4\xb0s").empty());
  // Greek final sigma.
  EXPECT_EQ(content_terms("\xce\x9f\xce\x94\xce\x9f\xce\xa3"), Strings{"\xce\xbf\xce\xb4\xce\xbf\xcf\x82"});
  EXPECT_EQ(content_terms("those which differ, DIFFERENT ones"), (Strings{"differ", "ones"}));
  EXPECT_FALSE(is_non_comparative_term("greater"));
  EXPECT_TRUE(is_non_comparative_term("Greater"));
}

TEST(TextHelpersTest, MailAddressTexts) {
  const std::vector<MailAddressItem> items = {
      {std::string(), std::string("a@x")},  {std::string("Ann"), std::string()}, {std::string(), std::nullopt},
      {std::nullopt, std::nullopt},         {std::string("Bo"), std::string("b@x")}, {std::nullopt, std::string("c@x")},
  };
  EXPECT_EQ(mail_address_texts(items), (Strings{"a@x", "Ann <>", "Bo <b@x>", "c@x"}));
}

TEST(TextHelpersTest, FrontMatterLines) {
  struct Case {
    const char* line;
    std::optional<std::pair<std::string, std::string>> expected;
  };
  const Case cases[] = {
      {"a:b:c", std::make_pair("a", "b:c")},
      {"key:", std::make_pair("key", "")},
      {"  my key_1.x : value ", std::make_pair("my key_1.x", " value")},
      {": x", std::nullopt},
      {"# note", std::nullopt},
      {"- item", std::nullopt},
      {"bad/key: x", std::nullopt},
      {"no colon", std::nullopt},
      {"", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(split_key_value(c.line), c.expected) << c.line;

  EXPECT_EQ(split_list_value("[a, 'b', c, ]", {"ignored"}), (Strings{"a", "b", "c"}));
  EXPECT_EQ(split_list_value("[x", {}), Strings{"[x"});
  EXPECT_EQ(split_list_value("", {"- a", "- ''", "b", "", "''"}), (Strings{"a", "b", ""}));
  EXPECT_EQ(flow_list_items(" \"q\" ,, r "), (Strings{"q", "r"}));
  EXPECT_EQ(unquote_value(" 'x' "), "x");
  EXPECT_EQ(unquote_value("'"), "'");
  EXPECT_EQ(unquote_value("'x\""), "'x\"");
}

TEST(TextHelpersTest, UniqueTagsStopAtTenThousand) {
  Strings tags;
  std::unordered_set<std::string> seen;
  add_unique_tag(tags, seen, "Tag");
  add_unique_tag(tags, seen, "tag");
  add_unique_tag(tags, seen, "tag");
  add_unique_tag(tags, seen, "");
  EXPECT_EQ(tags, (Strings{"Tag", "tag"}));
  for (int i = 0; i < 10000; ++i) add_unique_tag(tags, seen, "t" + std::to_string(i));
  EXPECT_EQ(tags.size(), kMaxTagsPerNote);
  EXPECT_EQ(tags.back(), "t9997");
}

TEST(TextHelpersTest, IgnorePatterns) {
  EXPECT_EQ(normalize_ignore_patterns({"  \\Templates\\Daily\\  ", "///", "A\xcc\x8a/"}),
            (Strings{"templates/daily", "\xc3\xa5"}));
}

TEST(SyncHelpersTest, ActiveOrganisationMembers) {
  EXPECT_TRUE(active_org_accounts(nullptr).empty());
  nlohmann::json not_array = {{"a", 1}};
  EXPECT_TRUE(active_org_accounts(&not_array).empty());
  nlohmann::json members = nlohmann::json::parse(
      R"([{"state":"active","account":"a1"},{"state":"Active","account":"a2"},{"state":"active","account":3},
          {"state":"active","account":""},"text",{"account":"a4"},{"state":"active","account":"a1"}])");
  EXPECT_EQ(active_org_accounts(&members), (Strings{"a1", "", "a1"}));
}

struct Row {
  std::string kind = "ops";
  std::string project_id;
  std::string op;
  std::string payload;
  bool operator==(const Row&) const = default;
};

TEST(SyncHelpersTest, KeyStreamFoldKeepsWhatFollowsTheLastDelete) {
  const std::vector<Row> rows = {
      {"ops", "p1", "manifest", "A"}, {"ops", "p1", "manifest", "B"}, {"ops", "p1", "delete", ""},
      {"ops", "p1", "manifest", "C"}, {"ops", "p2", "index", "I1"},   {"ops", "p2", "index", "I2"},
      {"ops", "p3", "manifest", "X"}, {"ops", "p3", "delete", ""},    {"meta", "p4", "manifest", "Y"},
      {"ops", "", "manifest", "Z"},   {"ops", "p5", "rename", "W"},
  };
  auto folded = fold_key_sync_ops(rows);
  ASSERT_EQ(folded.size(), 2u);
  EXPECT_EQ(folded.at("p1").manifests, (std::vector<Row>{rows[3]}));
  EXPECT_FALSE(folded.at("p1").index);
  EXPECT_TRUE(folded.at("p2").manifests.empty());
  EXPECT_EQ(folded.at("p2").index, rows[5]);
}

TEST(SourceChunksTest, OneChunkPerItemWithItsConnectorLine) {
  const std::vector<ChunkItem> items = {{"one", {"H"}, 1}, {"two", {}, 0}};
  auto line = [](std::string_view id, const Strings& file_tags, const ChunkItem& item) {
    Strings tags = {"connector:" + std::string(id)};
    tags.insert(tags.end(), file_tags.begin(), file_tags.end());
    tags.push_back("len:" + std::to_string(item.text.size()));
    return tags;
  };
  auto chunks = build_source_chunks(items, "c9", {"kind:note"}, line);
  ASSERT_EQ(chunks.size(), 2u);
  EXPECT_EQ(chunks[0], (SourceChunk{"one", {"connector:c9", "kind:note", "len:3"}, {"H"}, 1}));
  EXPECT_EQ(chunks[1].tags.front(), "connector:c9");
}

TEST(SourceChunksTest, TrainingSamplesAreScaledToUnitLength) {
  auto out = normalize_training_samples({{3.0f, 4.0f}, {0.0f, 0.0f}, {1e-13f, 0.0f}, {}});
  EXPECT_FLOAT_EQ(out[0][0], 0.6f);
  EXPECT_FLOAT_EQ(out[0][1], 0.8f);
  EXPECT_EQ(out[1], (std::vector<float>{0.0f, 0.0f}));
  EXPECT_EQ(out[2], (std::vector<float>{1e-13f, 0.0f}));
  EXPECT_TRUE(out[3].empty());
}

class EmbeddedNoteTest : public ::testing::Test {
 protected:
  void SetUp() override {
    vault_ = dir_.path() / "vault";
    fs::create_directories(vault_ / "sub");
    write(vault_ / "sub" / "note.md", "hello \xff");
    write(dir_.path() / "secret.txt", "outside");
  }
  static void write(const fs::path& p, const std::string& text) {
    std::ofstream(p, std::ios::binary) << text;
  }
  store::testing::TempDir dir_;
  fs::path vault_;
};

TEST_F(EmbeddedNoteTest, ReadsNotesInsideTheVault) {
  EmbeddedNoteReader reader(vault_);
  EXPECT_EQ(reader.read("sub/note.md"), "hello \xef\xbf\xbd");
  EXPECT_FALSE(reader.read("sub/missing.md"));
  EXPECT_FALSE(reader.read("sub"));
  EXPECT_FALSE(reader.read(""));
  // A link that stays inside the vault is followed.
  fs::create_symlink(vault_ / "sub" / "note.md", vault_ / "alias.md");
  EXPECT_EQ(reader.read("alias.md"), "hello \xef\xbf\xbd");
}

TEST_F(EmbeddedNoteTest, RefusesPathsThatLeaveTheVault) {
  EmbeddedNoteReader reader(vault_);
  fs::create_symlink(dir_.path() / "secret.txt", vault_ / "escape.md");
  fs::create_directory_symlink(dir_.path(), vault_ / "up");
  const std::string absolute = (dir_.path() / "secret.txt").string();
  for (const std::string& path : {std::string("../secret.txt"), std::string("sub/../../secret.txt"),
                                  std::string("sub/../sub/note.md"), absolute, std::string("escape.md"),
                                  std::string("up/secret.txt"), std::string("/etc/passwd")}) {
    EXPECT_FALSE(reader.read(path)) << path;
  }
}

TEST_F(EmbeddedNoteTest, SizeLimitIsInclusive) {
  EmbeddedNoteReader reader(vault_);
  write(vault_ / "exact.md", std::string(kEmbeddedNoteMaxBytes, 'a'));
  write(vault_ / "over.md", std::string(kEmbeddedNoteMaxBytes + 1, 'a'));
  EXPECT_EQ(reader.read("exact.md")->size(), kEmbeddedNoteMaxBytes);
  EXPECT_FALSE(reader.read("over.md"));
  // Devices and pipes are not notes.
  ::mkfifo((vault_ / "pipe.md").c_str(), 0600);
  EXPECT_FALSE(reader.read("pipe.md"));
}

}  // namespace
}  // namespace tq::engine
