// The store's sync status as the status views read it.
#include <gtest/gtest.h>

#include "sync/partition_sharing.h"
#include "sync/sync_pair.h"
#include "sync/sync_status.h"

namespace tq::sync {
namespace {

using testing::key_n;

// Names the pair fixture for this suite. The test with sync off has a suite of its own, because
// GoogleTest does not let TEST and TEST_F share one.
class SyncStatus : public testing::SyncPair {};

TEST_F(SyncStatus, CountsEveryLineThePersonalStreamHasNotAcknowledged) {
  here().partition(900, "team", false, false);
  here().partition(901, "kept here", false, false);
  ASSERT_TRUE(share_partition(*here_, key_n(900).to_string(), "01JORG00000000000000000000").ok());
  for (uint64_t n = 1; n <= 14; ++n) here().journal(engine::JournalKind::Memory, n);
  ASSERT_TRUE(ack_sync_upload(*here_, key_n(900).to_string(), 7).ok());
  ASSERT_TRUE(ack_sync_upload(*here_, std::nullopt, 10).ok());
  ASSERT_EQ(here().journal_lines().front().s, 8u);
  ASSERT_TRUE(set_partition_local_only(*here_, key_n(901), true).ok());
  ASSERT_TRUE(set_partition_local_only(*here_, ObjectKey(), true).ok());
  // This entry is missing from the expected list, since it is no id. The next one is an id without
  // a partition, so it is listed with the id as its name.
  here().state().meta.local_only.insert("not a ulid");
  here().state().meta.local_only.insert(key_n(950).to_string());
  here().state().meta.loss_rewinds = 2;

  const nlohmann::ordered_json want = {
      {"enabled", true},
      {"pending", 4},
      {"needs_reseed", false},
      {"kept_local",
       {{{"id", "00000000000000000000000000"}, {"name", "unsorted"}},
        {{"id", key_n(901).to_string()}, {"name", "kept here"}},
        {{"id", key_n(950).to_string()}, {"name", key_n(950).to_string()}}}},
      {"loss_rewinds", 2},
  };
  // Comparing the dumps also fixes the order of the members.
  EXPECT_EQ(sync_status(*here_).dump(), want.dump());

  // An unreadable journal counts nothing and is not an error.
  testing::write_text(journal_path(here_dir_.path()), "\xff\xfe\n");
  EXPECT_EQ(sync_status(*here_)["pending"], 0);
}

TEST(SyncStatusOff, IsOnlyEnabledFalse) {
  testing::TempDir dir;
  auto store = engine::testing::open_or_die(dir.path());
  ASSERT_TRUE(store);
  EXPECT_EQ(sync_status(*store).dump(), R"({"enabled":false})");
  // With sync off a rewind succeeds and answers false, so callers need not treat it as an error.
  auto rewound = rewind_sync_cursor(*store);
  ASSERT_TRUE(rewound.ok());
  EXPECT_FALSE(*rewound);
  EXPECT_FALSE(sync_cursor_copy(*store));
}

}  // namespace
}  // namespace tq::sync
