// Compaction intents, recent forgets and the last daily backup.
#include <gtest/gtest.h>

#include "records/daemon_state.h"
#include "test_util.h"

namespace tq::records {
namespace {

using testing::outcome;
using testing::TempFolder;

// Checks three small JSON records of a daemon: the intent to merge segments, the list of recent
// forgets, and the note of the last daily backup. Each is compared with its exact written text and
// read back to an equal value, so field order and layout are part of what is fixed. Reading
// accepts an object or an array by position. The forgets and the backup note also go through files
// in a temporary folder, and the two treat a damaged file differently. The last test decides from
// a given time whether a backup is due.
TEST(CompactionIntentTest, ReadsAndWrites) {
  CompactionIntent intent{7, {3, 4}};
  EXPECT_EQ(write_compaction_intent_text(intent), R"({"output_segment_id":7,"input_segment_ids":[3,4]})");
  EXPECT_EQ(*read_compaction_intent(write_compaction_intent_text(intent)), intent);
  // An empty list is a valid value; leaving the field out, as below, is not.
  EXPECT_EQ(*read_compaction_intent(R"({"output_segment_id": 4, "input_segment_ids": []})"), (CompactionIntent{4, {}}));
  EXPECT_EQ(outcome(read_compaction_intent(R"({"output_segment_id": 4})")),
            "missing field `input_segment_ids` at line 1 column 24");
  EXPECT_EQ(outcome(read_compaction_intent("[4]")),
            "invalid length 1, expected struct CompactionIntent with 2 elements at line 1 column 3");
  // Ids are unsigned, so the sign alone makes the value invalid. Column 52 is the last digit of
  // -2.
  EXPECT_EQ(outcome(read_compaction_intent(R"({"output_segment_id": 4, "input_segment_ids": [1, -2]})")),
            "invalid value: integer `-2`, expected u64 at line 1 column 52");
  // The segment name is passed as text, with its zeros already in place.
  EXPECT_EQ(compaction_intent_file_name("00000007"), "00000007.compaction-intent");
}

TEST(RecentForgetTest, ReadsWithDefaults) {
  auto forget = json::read_json<RecentForget>(R"({"key": "k", "deleted_at_unix_ms": 5, "kind": "forget"})");
  ASSERT_TRUE(forget.ok());
  // Only key, time and kind were given. The lists and strings come out empty and the three
  // optionals unset.
  EXPECT_EQ(*forget, (RecentForget{"k", {}, 5, ForgetKind::kForget, "", std::nullopt, std::nullopt, std::nullopt}));
  // A kind may also be written as an object with the variant as its name, as long as the value is
  // null.
  EXPECT_EQ(json::read_json<RecentForget>(R"({"key":"k","deleted_at_unix_ms":5,"kind":{"forget":null}})")->kind,
            ForgetKind::kForget);
  // Four of the eight places are enough, since the ones after the kind all have defaults.
  EXPECT_EQ(json::read_json<RecentForget>(R"(["k", [], 5, "partition_archive"])")->kind, ForgetKind::kPartitionArchive);
  // Null is fine for an optional such as the client. The partition id is a plain string and
  // refuses it, as the cases below show.
  EXPECT_FALSE(json::read_json<RecentForget>(R"({"key":"k","deleted_at_unix_ms":5,"kind":"forget","client":null})")->client);

  struct Case {
    const char* text;
    const char* error;
  };
  // Variant names must match in case. In the array form the length error gives the index of the
  // first place that has no default: ["k", [], 5] stops at 3, the kind.
  const std::vector<Case> cases = {
      {R"({"key":"k","deleted_at_unix_ms":5,"kind":{"forget":1}})", "invalid type: integer `1`, expected unit at line 1 column 52"},
      {R"({"key":"k","deleted_at_unix_ms":5,"kind":"Forget"})",
       "unknown variant `Forget`, expected `forget` or `partition_archive` at line 1 column 49"},
      {R"({"key":"k","deleted_at_unix_ms":5,"kind":"forget","partition_id":null})",
       "invalid type: null, expected a string at line 1 column 69"},
      // position 1 took its default, so the missing field is position 2
      {R"(["k"])", "invalid length 2, expected struct RecentForget with 8 elements at line 1 column 5"},
      {R"(["k", [], 5])", "invalid length 3, expected struct RecentForget with 8 elements at line 1 column 12"},
      {R"({"key":"k","kind":"forget"})", "missing field `deleted_at_unix_ms` at line 1 column 27"},
  };
  for (const Case& c : cases) EXPECT_EQ(outcome(json::read_json<RecentForget>(c.text)), c.error) << c.text;
}

TEST(RecentForgetTest, ListWrittenFormReadsBack) {
  // Between them the two entries cover both forms of the fields that can be left out.
  std::vector<RecentForget> entries = {
      {"k1", {}, 5, ForgetKind::kForget, "", "claude", "revert", "k0"},
      {"p1", {"c1"}, 6, ForgetKind::kPartitionArchive, "p1", std::nullopt, std::nullopt, std::nullopt},
  };
  // Empty chunk lists and unset optionals are not written, but an empty partition id is, as the
  // first entry shows.
  EXPECT_EQ(write_recent_forgets_text(entries),
            "[\n"
            "  {\n"
            "    \"key\": \"k1\",\n"
            "    \"deleted_at_unix_ms\": 5,\n"
            "    \"kind\": \"forget\",\n"
            "    \"partition_id\": \"\",\n"
            "    \"client\": \"claude\",\n"
            "    \"mode\": \"revert\",\n"
            "    \"restore_supersedes\": \"k0\"\n"
            "  },\n"
            "  {\n"
            "    \"key\": \"p1\",\n"
            "    \"chunk_keys\": [\n"
            "      \"c1\"\n"
            "    ],\n"
            "    \"deleted_at_unix_ms\": 6,\n"
            "    \"kind\": \"partition_archive\",\n"
            "    \"partition_id\": \"p1\"\n"
            "  }\n"
            "]");
  // This holds only because the fields left out on writing get the same values as defaults on
  // reading.
  EXPECT_EQ(*read_recent_forgets_text(write_recent_forgets_text(entries)), entries);
  EXPECT_EQ(write_recent_forgets_text({}), "[]");
}

TEST(RecentForgetTest, FileOneBadEntrySpoilsTheList) {
  TempFolder folder;
  // No file has been written yet, and that reads as an empty list, not as an error.
  EXPECT_TRUE(load_recent_forgets(folder.path())->empty());
  std::vector<RecentForget> entries = {{"k", {}, 5, ForgetKind::kForget, "", std::nullopt, "chain", std::nullopt}};
  ASSERT_TRUE(save_recent_forgets(folder.path(), entries).ok());
  EXPECT_EQ(*load_recent_forgets(folder.path()), entries);
  // The first entry is good, but the bare 1 fails the whole load. The caller gets an error and
  // never a shortened list.
  folder.write("recent_forgets.json", R"([{"key":"k","deleted_at_unix_ms":5,"kind":"forget"}, 1])");
  EXPECT_FALSE(load_recent_forgets(folder.path()).ok());
}

TEST(LastBackupTest, ReadsAndWrites) {
  LastBackup last{1700000000000, "snap-1", 4096};
  EXPECT_EQ(write_last_backup_text(last),
            "{\n  \"at_unix_ms\": 1700000000000,\n  \"snapshot_id\": \"snap-1\",\n  \"bytes_written\": 4096\n}");
  EXPECT_EQ(*read_last_backup_text(write_last_backup_text(last)), last);
  // The byte count is unsigned too, so a negative number fails the read.
  EXPECT_EQ(outcome(read_last_backup_text(R"({"at_unix_ms": 1, "snapshot_id": "s", "bytes_written": -2})")),
            "invalid value: integer `-2`, expected u64 at line 1 column 57");
  // Unlike a forget, this record has no defaults: all three places must be filled.
  EXPECT_EQ(outcome(read_last_backup_text(R"([1, "s"])")),
            "invalid length 2, expected struct LastBackup with 3 elements at line 1 column 8");

  TempFolder folder;
  EXPECT_FALSE(read_last_backup(folder.path()));
  ASSERT_TRUE(write_last_backup(folder.path(), last).ok());
  EXPECT_EQ(read_last_backup(folder.path()), last);
  folder.write("last_daily_backup.json", "{");
  // A broken file reads the same as a missing one. With no backup known, the next one is due at
  // once, so damage here leads to an extra backup and not to an error.
  EXPECT_FALSE(read_last_backup(folder.path()));
}

TEST(LastBackupTest, DailyBackupDue) {
  // The current time is passed in, so the limits can be tested to the millisecond.
  const uint64_t now = 1'700'000'000'000;
  EXPECT_TRUE(daily_backup_due(std::nullopt, now));
  // The limit is inclusive: one millisecond short of the interval still waits, exactly the
  // interval is due.
  EXPECT_FALSE(daily_backup_due(LastBackup{now - kDailyBackupIntervalMs + 1, "s", 0}, now));
  EXPECT_TRUE(daily_backup_due(LastBackup{now - kDailyBackupIntervalMs, "s", 0}, now));
  // A time a little ahead (clock skew) waits as if the backup were just made...
  EXPECT_FALSE(daily_backup_due(LastBackup{now + kBackupClockSkewMs, "s", 0}, now));
  // ...but a time far ahead of the clock cannot hold daily backups off.
  EXPECT_TRUE(daily_backup_due(LastBackup{now + kBackupClockSkewMs + 1, "s", 0}, now));
  // The largest possible time is also far ahead, so a wild number in the file brings a backup on
  // instead of putting it off.
  EXPECT_TRUE(daily_backup_due(LastBackup{UINT64_MAX, "s", 0}, now));
}

}  // namespace
}  // namespace tq::records
