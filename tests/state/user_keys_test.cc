/*
 * Tests the index of a user's keys: which are saved, wanted, allowed for a program or asked for.
 * One sample index is written as indented JSON, compared with exact text and read back, and a
 * table of inputs fixes what the reader accepts. The last test works on a real folder and
 * separates a missing file, which gives an empty index, from a damaged or unreadable one, which
 * gives an error.
 */
#include "state/user_keys.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include "base/atomic_file.h"
#include "read_case.h"

namespace tq::state::user_keys {
namespace {

using testing::expect_cases;

Index sample_index() {
  Index index;
  index.list_id = "18c-2a";
  // The lists keep the order they are given in: OPENAI_API_KEY stays ahead of GH_TOKEN in the
  // text, with no sorting by name.
  index.saved = {{"OPENAI_API_KEY", 1700000000, false}, {"GH_TOKEN", 5, true}};
  // The quotes in the reason have to come out escaped in the written text.
  index.wanted = {{"STRIPE_KEY", "Charges \"cards\"", 7, "claude"}};
  index.allowed = {{"GH_TOKEN", "/usr/bin/gh", 9}};
  return index;
}

// Nested levels are indented by two spaces each, while the empty `asks` list stays on one line as
// `[]`. `asks` is never filled in the sample, so this also shows that an empty list is still
// written.
TEST(UserKeys, WritesGoldenText) {
  EXPECT_EQ(write_index_json(sample_index()), R"({
  "list_id": "18c-2a",
  "saved": [
    {
      "name": "OPENAI_API_KEY",
      "saved_at": 1700000000,
      "local_only": false
    },
    {
      "name": "GH_TOKEN",
      "saved_at": 5,
      "local_only": true
    }
  ],
  "wanted": [
    {
      "name": "STRIPE_KEY",
      "reason": "Charges \"cards\"",
      "asked_at": 7,
      "asked_by": "claude"
    }
  ],
  "allowed": [
    {
      "name": "GH_TOKEN",
      "program": "/usr/bin/gh",
      "at": 9
    }
  ],
  "asks": []
})");
}

TEST(UserKeys, EmptyObjectWritesAllMembers) {
  auto index = read_index_json("{}");
  ASSERT_TRUE(index.ok());
  EXPECT_EQ(*index, Index{});
  EXPECT_EQ(write_index_json(*index),
            "{\n  \"list_id\": \"\",\n  \"saved\": [],\n  \"wanted\": [],\n  \"allowed\": [],\n  \"asks\": []\n}");
}

TEST(UserKeys, RoundTrips) {
  auto back = read_index_json(write_index_json(sample_index()));
  ASSERT_TRUE(back.ok()) << back.error().to_string();
  EXPECT_EQ(*back, sample_index());
}

// Only trailing members with a default may be left out of an array. `local_only` and `asked_by`
// have one, so `["A",1]` is a full saved key and `["A","r",1]` a full wanted one. A use has none:
// it needs exactly three values, and leaving out `at` is an error in either form.
TEST(UserKeys, ReadingRules) {
  expect_cases(
      {
          {"saved without local_only", R"({"saved":[{"name":"A","saved_at":1}]})", ""},
          {"wanted without asked_by", R"({"wanted":[{"name":"A","reason":"r","asked_at":1}]})", ""},
          {"use without at", R"({"asks":[{"name":"A","program":"p"}]})", "missing field `at`"},
          {"saved twice", R"({"saved":[],"saved":[]})", "duplicate field `saved`"},
          {"unknown member", R"({"future":{"x":[1]},"list_id":"l"})", ""},
          {"saved_at negative", R"({"saved":[{"name":"A","saved_at":-1}]})",
           "invalid value: integer `-1`, expected u64"},
          {"wanted array three", R"({"wanted":[["A","r",1]]})", ""},
          {"wanted array two", R"({"wanted":[["A","r"]]})", "invalid length 2, expected struct Wanted with 4 elements"},
          {"use array two", R"({"allowed":[["A","p"]]})", "invalid length 2, expected struct Use with 3 elements"},
          {"use array four", R"({"allowed":[["A","p",1,2]]})", "trailing characters"},
          {"saved array one", R"({"saved":[["A"]]})", "invalid length 1, expected struct Saved with 3 elements"},
          {"index array", R"(["l",[["A",1]]])", ""},
          {"index six values", R"(["l",[],[],[],[],1])", "trailing characters"},
          {"a string", R"("keys")", "invalid type: string \"keys\", expected struct Index"},
      },
      read_index_json);
  auto index = read_index_json(R"({"saved":[{"name":"A","saved_at":1}],"wanted":[{"name":"B","reason":"r","asked_at":2}]})");
  ASSERT_TRUE(index.ok());
  EXPECT_FALSE(index->saved.at(0).local_only);
  EXPECT_EQ(index->wanted.at(0).asked_by, "");
}

// The steps share one folder and build on each other: the first load must find nothing, and the
// later ones rely on the index saved after it.
TEST(UserKeys, FileLoadAndSave) {
  testing::ScratchDir dir;
  std::filesystem::path folder = dir.path() / "account";
  auto empty = load_index_file(folder);
  ASSERT_TRUE(empty.ok());
  EXPECT_EQ(*empty, Index{});

  ASSERT_TRUE(save_index_file(folder, sample_index()).ok());
  struct stat st {};
  ASSERT_EQ(::stat((folder / "user-keys.json").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat(folder.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  EXPECT_EQ(*load_index_file(folder), sample_index());

  Index bad = sample_index();
  // The bytes 0xff and 0xfe can't occur in UTF-8, so this name can't be written as JSON text. The
  // save must fail with a message and leave the earlier file as it was, which the load after it
  // confirms.
  bad.saved[0].name = "\xff\xfe";
  auto refused = save_index_file(folder, bad);
  ASSERT_FALSE(refused.ok());
  EXPECT_TRUE(refused.error().message.starts_with("Couldn't save the list of keys: ")) << refused.error().message;
  EXPECT_EQ(*load_index_file(folder), sample_index());

  // This is well-formed JSON, but the use lacks `at`. The load must report damage and not return
  // an empty index, because a caller that saved such an index would wipe the list.
  ASSERT_TRUE(base::write_file_atomic(folder / "user-keys.json", R"({"asks":[{"name":"A","program":"p"}]})").ok());
  auto damaged = load_index_file(folder);
  ASSERT_FALSE(damaged.ok());
  EXPECT_EQ(damaged.error().message, "The list of keys (user-keys.json) is damaged and can't be read.");

  // A directory in place of the file makes reading fail for a reason other than absence. It fails
  // for root as well, which a file with its permissions removed would not.
  std::filesystem::remove(folder / "user-keys.json");
  std::filesystem::create_directory(folder / "user-keys.json");
  auto unreadable = load_index_file(folder);
  ASSERT_FALSE(unreadable.ok());
  EXPECT_TRUE(unreadable.error().message.starts_with("Couldn't read the list of keys: ")) << unreadable.error().message;
}

}  // namespace
}  // namespace tq::state::user_keys
