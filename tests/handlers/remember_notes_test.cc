// What remember answers when the memory was saved but a side step was not
// done (the two notes of a degraded save, in their order), and where its
// length limit lies.
#include <gtest/gtest.h>

#include "handlers/memory/remember_tool.h"
#include "engine/store_test_peer.h"
#include "recall_fixture.h"

namespace tq::handlers::testing {
namespace {

// The notes are spelled out here and compared whole, so any change of wording in remember has to
// be made here too.
constexpr std::string_view kDuplicateCheckNote =
    "saved, but the duplicate check couldn't run; `similar` is empty because it wasn't checked, not because nothing "
    "similar exists";
constexpr std::string_view kPartitionNameNote =
    "saved, but the partition's display name couldn't be looked up; `partition` is empty; `partition_id` is still "
    "accurate";

// Saves through remember itself, then looks in the store's key index, so a degraded answer can be
// told from a save that didn't happen.
class RememberNotes : public RecallFixture {
 protected:
  mcp::RpcResult<catalogue::RememberResult> save(std::string text) {
    catalogue::RememberParams params;
    params.text = std::move(text);
    return remember(std::move(params), call());
  }
  // False both for a key the index doesn't hold and for an entry marked deleted. The key has to
  // parse, as its value is taken unchecked.
  bool stored(const std::string& key) {
    engine::StoreReadGuard guard = services_.store->blocking_lock();
    auto entry = engine::StoreTestPeer(*guard).key_index().get(ObjectKey::parse(key).value());
    return entry && !entry->deleted;
  }
};

TEST_F(RememberNotes, ADuplicateCheckThatCannotRunStillSaves) {
  // An identical memory is there first, so the empty `similar` below can't be put down to there
  // being nothing to find.
  write(1, memory(1, "the boiler was serviced in May"));
  embedder_->fail_queries = true;
  auto saved = save("the boiler was serviced in May");
  ASSERT_TRUE(saved.ok()) << saved.error().message;
  EXPECT_EQ(saved.value().status, catalogue::ToolStatus::kDegraded);
  EXPECT_EQ(saved.value().message, std::string(kDuplicateCheckNote));
  EXPECT_TRUE(saved.value().similar.empty());
  EXPECT_TRUE(stored(saved.value().key));
  // The name lookup still worked, which is why the message holds one note and no separator.
  EXPECT_EQ(saved.value().partition, "unsorted");
}

// A connection bound to a partition whose record is gone: the save goes
// there, and both notes come, the duplicate check's first.
TEST_F(RememberNotes, BothNotesInTheirOrder) {
  const ObjectKey gone = ObjectKey::parse("01ARZ3NDEKTSV4RRFFQ69G5FAV").value();
  call().bind_partition(gone);
  embedder_->fail_queries = true;
  auto saved = save("a note for a partition without a record");
  ASSERT_TRUE(saved.ok()) << saved.error().message;
  EXPECT_EQ(saved.value().status, catalogue::ToolStatus::kDegraded);
  EXPECT_EQ(saved.value().message, std::string(kDuplicateCheckNote) + "; " + std::string(kPartitionNameNote));
  EXPECT_EQ(saved.value().partition, "");
  // The id is reported even though no name could be found for it.
  EXPECT_EQ(saved.value().partition_id, gone.to_string());

  // With queries working again only the partition's note is left, so each note depends on its own
  // failure and not on the other.
  embedder_->fail_queries = false;
  auto checked = save("another note for it");
  ASSERT_TRUE(checked.ok()) << checked.error().message;
  EXPECT_EQ(checked.value().message, std::string(kPartitionNameNote));
}

TEST_F(RememberNotes, TheLengthLimitCountsTrimmedBytes) {
  // The raw text is 35000 + 65536 + 35000 = 135536 bytes, far over the limit. It is accepted
  // because trimming leaves exactly 65536, which is still allowed.
  auto at_limit = save(std::string(35000, ' ') + std::string(65536, 'a') + std::string(35000, '\n'));
  ASSERT_TRUE(at_limit.ok()) << at_limit.error().message;
  EXPECT_EQ(at_limit.value().status, catalogue::ToolStatus::kOk);
  EXPECT_TRUE(stored(at_limit.value().key));

  // One byte more, with nothing to trim, is refused.
  auto over = save(std::string(65537, 'a'));
  ASSERT_FALSE(over.ok());
  EXPECT_EQ((*over.error().data)["error_code"], "text_too_long");
  // rfind from position 0 can match only at the start, so this is a prefix test and the rest of
  // the message may vary.
  EXPECT_EQ(over.error().message.rfind("text is 65537 bytes, over the 65536-byte limit", 0), 0u)
      << over.error().message;
}

}  // namespace
}  // namespace tq::handlers::testing
