// Applying operations another computer wrote: memories and partitions made
// on one store, listed as that store sends them, applied to a second one;
// and hand-made operations for the ties, the clock cap, tombstones and the
// stream filters.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <variant>

#include "base/base64.h"
#include "engine/record_sections.h"
#include "engine/store_test_peer.h"
#include "engine/sync_store_access.h"
#include "sync/apply_ops.h"
#include "sync/partition_sharing.h"
#include "sync/sync_keys.h"
#include "sync/sync_pair.h"

namespace tq::sync {
namespace {

using engine::testing::MemoryDraft;
using engine::testing::plain_memory;
using records::SyncOp;
using testing::key_n;

// 24 * 60 * 60 * 1000 milliseconds, the furthest ahead of the receiving store's clock that an
// applied time is recorded.
constexpr uint64_t kOneDayMs = 86'400'000;

// here() is the store whose memories and partitions are listed as operations, and there_ is the
// one that applies them; there() reads the second store back. Tests change a copy of a real
// operation, or build one by hand, to reach a single rule at a time.
class ApplyOps : public testing::SyncPair {
 protected:
  // For operations that must not fail. An error is reported and comes back as kSkipped, so a case
  // that wants kSkipped still fails on the error. Tests that expect a refusal call apply_sync_ops
  // themselves and look at its error.
  ApplyOutcome apply(const SyncOp& op) {
    auto got = apply_sync_ops(*there_, op);
    EXPECT_TRUE(got.ok()) << got.error().to_string();
    return got.ok() ? *got : ApplyOutcome::kSkipped;
  }
  // Returns a copy, so a test can alter its fields without touching what here() holds. std::get
  // throws if the operation listed for n is not a create.
  SyncOp::Create create_of(uint64_t n) { return std::get<SyncOp::Create>(here().op_of(n).value); }
  // The time is looked up by the key's text, and it is 0 when nothing has been recorded, as after
  // a failed apply.
  uint64_t recorded(uint64_t n) { return synced_time_of(*there_, SyncTimeKind::kMemory, key_n(n).to_string()); }
};

TEST_F(ApplyOps, AMemoryMadeThereArrivesWholeWithoutAJournalLine) {
  here().partition(900, "work");
  MemoryDraft draft = plain_memory(1);
  draft.partition = key_n(900);
  draft.tags = {"a", "b"};
  draft.object_type = "note";
  here().memory(1, draft);
  here().memory(2, plain_memory(2));

  // The memory arrives before its partition: the partition is made for it.
  EXPECT_EQ(apply(here().op_of(1)), ApplyOutcome::kCreated);
  auto meta = there_->partitions().meta(key_n(900));
  ASSERT_TRUE(meta.ok() && *meta);
  // The partition's real name has not arrived yet, so a name is made from the id: a ULID text has
  // 26 characters, and substr(20) keeps the last six.
  EXPECT_EQ((*meta)->display_name, "synced " + key_n(900).to_string().substr(20));

  auto body = there().body(1);
  ASSERT_TRUE(body);
  EXPECT_EQ(engine::decode_text_section(body->sections), draft.text);
  EXPECT_EQ(engine::decode_tags_section(body->sections), draft.tags);
  EXPECT_EQ(engine::decode_partition_section(body->sections), key_n(900));
  EXPECT_EQ(*body->find(store::SectionKind::Embedding), *here().body(1)->find(store::SectionKind::Embedding))
      << "the carried vector is stored as it came";
  // Both stores use the same model id, so the carried vector is good here and the embedder is not
  // asked.
  EXPECT_EQ(embedder_->calls, 0);
  EXPECT_TRUE(engine::StoreTestPeer(*there_).sidecar().slot_of(key_n(1)));
  EXPECT_TRUE(there().journal_lines().empty()) << "applied operations are never journaled again";
  EXPECT_EQ(recorded(1), create_of(1).t);

  // Then the partition's own operation renames it, and the same create
  // again changes nothing.
  for (const SyncOp& op : here().base())
    if (std::holds_alternative<SyncOp::Partition>(op.value)) {
      EXPECT_EQ(apply(op), ApplyOutcome::kUpdated);
    }
  // The real name replaces the made-up one on the same partition, so the memory applied earlier
  // need not move.
  EXPECT_EQ((*there_->partitions().meta(key_n(900)))->display_name, "work");
  EXPECT_EQ(apply(here().op_of(1)), ApplyOutcome::kSkipped);
  engine::testing::expect_indexes_agree(*there_);
}

TEST_F(ApplyOps, EqualTimesFallToTheGreaterStateAndOlderTimesLose) {
  MemoryDraft pending = plain_memory(1);
  pending.pending = true;
  here().memory(1, pending);
  SyncOp::Create op = create_of(1);
  ASSERT_EQ(apply(SyncOp{op}), ApplyOutcome::kCreated);
  // The cases below set their times relative to this one, which is the time there_ recorded for
  // the create.
  const uint64_t t = op.t;

  struct Case {
    const char* name;
    uint64_t t;
    bool pending, authoritative;
    ApplyOutcome want;
    bool want_pending, want_authoritative;
  };
  // The cases run in order, each on the state the one before left. Time is compared first. On a
  // tie, not pending beats pending, and only then does authoritative beat not authoritative: the
  // fourth case is authoritative but still loses, because it is pending. The last case wins by
  // time and takes authoritative back to false, yet leaves pending false, since an approval is not
  // undone.
  const Case cases[] = {
      {"same time, same state", t, true, false, ApplyOutcome::kSkipped, true, false},
      {"older, greater state", t - 1, false, true, ApplyOutcome::kSkipped, true, false},
      {"same time, approved is greater", t, false, false, ApplyOutcome::kUpdated, false, false},
      {"same time, pending again is smaller", t, true, true, ApplyOutcome::kSkipped, false, false},
      {"same time, authoritative is greater", t, false, true, ApplyOutcome::kUpdated, false, true},
      {"newer never makes it pending again", t + 5, true, false, ApplyOutcome::kUpdated, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SyncOp::Create changed = op;
    changed.t = c.t;
    changed.pending = c.pending;
    changed.authoritative = c.authoritative;
    EXPECT_EQ(apply(SyncOp{changed}), c.want);
    auto body = there().body(1);
    ASSERT_TRUE(body);
    EXPECT_EQ(body->header.pending, c.want_pending);
    EXPECT_EQ(body->header.authoritative, c.want_authoritative);
  }
  // Of the times tried, t - 1, t and t + 5, the greatest is what stays recorded; the older one did
  // not pull it back.
  EXPECT_EQ(recorded(1), t + 5);
  EXPECT_TRUE(there().journal_lines().empty());
}

TEST_F(ApplyOps, AnAppliedCreateIsNamedAmongItsTargetsIncomingEdges) {
  there().memory(2, plain_memory(2));
  here().memory(1, plain_memory(1));
  SyncOp::Create op = create_of(1);
  // One target exists on the receiving store and one does not. The missing one must not make the
  // create fail.
  op.edges_out = {records::SyncEdge{key_n(2).to_string(), "related_to"},
                  records::SyncEdge{key_n(3).to_string(), "related_to"}};  // no such memory there
  ASSERT_EQ(apply(SyncOp{op}), ApplyOutcome::kCreated);
  auto target = there().body(2);
  ASSERT_TRUE(target);
  // The operation names only outgoing edges, so the apply has to write the reverse edge into
  // memory 2 itself, with the source's key in it.
  EXPECT_EQ(engine::decode_edges_section(target->sections, store::SectionKind::EdgesIn),
            (std::vector<engine::Edge>{{key_n(1), "related_to"}}));
  engine::testing::expect_indexes_agree(*there_);
}

// At equal times the partition text counts first: a lone memory moves to
// the greater one, and a smaller one (the default partition is the empty
// text) leaves it where it is.
TEST_F(ApplyOps, AtEqualTimesTheGreaterPartitionTextMovesALoneMemory) {
  here().memory(1, plain_memory(1));
  SyncOp::Create op = create_of(1);
  ASSERT_EQ(apply(SyncOp{op}), ApplyOutcome::kCreated);
  struct Case {
    const char* name;
    std::optional<std::string> partition;
    ApplyOutcome want;
    ObjectKey where;
  };
  // Each case starts from the partition the one before left: 900 is taken over none, 800 and none
  // both lose to 900, and 950 then wins. The ids are compared as text.
  const Case cases[] = {
      {"same time, a partition is greater than none", key_n(900).to_string(), ApplyOutcome::kUpdated, key_n(900)},
      {"same time, a smaller partition text", key_n(800).to_string(), ApplyOutcome::kSkipped, key_n(900)},
      {"same time, none is smallest", std::nullopt, ApplyOutcome::kSkipped, key_n(900)},
      {"same time, a greater partition text", key_n(950).to_string(), ApplyOutcome::kUpdated, key_n(950)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Copied from the first operation, so the time equals the recorded one and only the partition
    // text can decide.
    SyncOp::Create changed = op;
    changed.partition = c.partition;
    EXPECT_EQ(apply(SyncOp{changed}), c.want);
    EXPECT_EQ(there_->partition_of_key(key_n(1)), c.where);
  }
  engine::testing::expect_indexes_agree(*there_);
}

TEST_F(ApplyOps, ATimeFromTheFutureIsCappedAtOneDayAhead) {
  here().memory(1, plain_memory(1));
  SyncOp::Create op = create_of(1);
  // One millisecond past the limit, the smallest time the cap has to change. The receiving store's
  // clock stands at 1'800'000'000'000.
  op.t = 1'800'000'000'000 + kOneDayMs + 1;
  ASSERT_EQ(apply(SyncOp{op}), ApplyOutcome::kCreated);
  EXPECT_EQ(recorded(1), 1'800'000'000'000 + kOneDayMs);
  // The floor takes the capped time, not the one sent, so a computer with a wrong clock can push
  // this store's stamps at most a day ahead.
  EXPECT_EQ(there().state().meta.hlc_floor, 1'800'000'000'000 + kOneDayMs);
  // The journal stamps above the floor from now on.
  there().memory(5, plain_memory(5));
  // The clock is a day behind the floor, so a local write is stamped with the floor plus one. That
  // it equals the time sent above is only because both are one past the cap.
  EXPECT_EQ(there().journal_lines().back().t, 1'800'000'000'000 + kOneDayMs + 1);
}

TEST_F(ApplyOps, AMoveWinsOnlyWhenNoOtherPieceOfItsGroupIsNewer) {
  // The last argument is false here and for the pieces below, so they leave no journal line and
  // the empty journal checked at the end speaks for the applies alone.
  there().partition(900, "work", false, false);
  for (uint64_t n : {10, 11}) {
    MemoryDraft piece = plain_memory(n);
    // Both pieces name key_n(10) as their group and take the positions 0 and 1 in it.
    piece.group = engine::MemoryGroupRef{key_n(10), static_cast<uint32_t>(n - 10)};
    there().memory(n, piece, false);
  }
  SyncOp::Create op;
  op.key = key_n(10).to_string();
  op.partition = key_n(900).to_string();
  op.t = 500;
  op.model_id = "x";
  // The operation is for piece 10 at 500, but its sibling 11 now stands at 600. Going by piece 10
  // alone would move half of a group.
  record_sync_time(*there_, SyncTimeKind::kMemory, key_n(11).to_string(), 600);
  EXPECT_EQ(apply(SyncOp{op}), ApplyOutcome::kSkipped) << "the other piece is newer";
  EXPECT_EQ(there_->partition_of_key(key_n(10)), ObjectKey());

  // 700 is later than the 600 of piece 11, so the move now wins for the whole group.
  op.t = 700;
  EXPECT_EQ(apply(SyncOp{op}), ApplyOutcome::kUpdated);
  EXPECT_EQ(there_->partition_of_key(key_n(10)), key_n(900));
  EXPECT_EQ(there_->partition_of_key(key_n(11)), key_n(900)) << "the group moves as one";
  EXPECT_TRUE(there().journal_lines().empty());
  engine::testing::expect_indexes_agree(*there_);
}

TEST_F(ApplyOps, TombstonesDeleteForGoodAndLeaveConnectorContentAlone) {
  here().memory(1, plain_memory(1));
  ASSERT_EQ(apply(here().op_of(1)), ApplyOutcome::kCreated);
  MemoryDraft piece = plain_memory(2);
  // The provenance is what marks this piece as connector content, which a tombstone from sync must
  // leave alive.
  piece.provenance = engine::ChunkProvenance{"notes", "file:///a.md"};
  there().memory(2, piece, false);

  EXPECT_EQ(apply(SyncOp{SyncOp::Tombstone{key_n(1).to_string(), 42}}), ApplyOutcome::kDeleted);
  EXPECT_FALSE(there().live(1));
  // The body stays, marked deleted with the tombstone's own time rather than this store's clock.
  // Keeping it is what lets the create below be refused.
  EXPECT_EQ(there().body(1)->header.deleted_at, 42u);
  // The vector's slot is given up along with the memory, so search can't reach a deleted one.
  EXPECT_FALSE(engine::StoreTestPeer(*there_).sidecar().slot_of(key_n(1)));
  EXPECT_EQ(apply(here().op_of(1)), ApplyOutcome::kSkipped) << "deletion is final";
  EXPECT_EQ(apply(SyncOp{SyncOp::Tombstone{key_n(2).to_string(), 42}}), ApplyOutcome::kSkipped);
  EXPECT_TRUE(there().live(2));

  // A key never seen keeps a placeholder that refuses its create later.
  here().memory(3, plain_memory(3));
  // kSkipped does not mean that nothing was written: no memory was deleted, but the key now has a
  // body marked deleted.
  EXPECT_EQ(apply(SyncOp{SyncOp::Tombstone{key_n(3).to_string(), 43}}), ApplyOutcome::kSkipped);
  auto placeholder = there().body(3);
  ASSERT_TRUE(placeholder);
  EXPECT_TRUE(placeholder->header.deleted);
  // The placeholder has block type 255 and no text section, so code that reads bodies has to cope
  // with one that holds no text.
  EXPECT_EQ(placeholder->header.block_type, 255);
  EXPECT_EQ(engine::decode_text_section(placeholder->sections), std::nullopt);
  EXPECT_EQ(apply(here().op_of(3)), ApplyOutcome::kSkipped);
  engine::testing::expect_indexes_agree(*there_);
}

TEST_F(ApplyOps, PartitionNamesAreCheckedAndMadeUnique) {
  // This active partition holds the name that the cases below run into.
  there().partition(800, "work", false, false);
  there().partition(801, "old", true, false);
  const auto partition_op = [](uint64_t n, std::string name, uint64_t t, bool archived = false) {
    return SyncOp{SyncOp::Partition{key_n(n).to_string(), t, std::move(name), archived, std::nullopt}};
  };
  struct Case {
    const char* name;
    SyncOp op;
    ApplyOutcome want;
    std::string want_name;
  };
  const std::string id = key_n(901).to_string();
  // Order matters, since later cases build on earlier ones. 901 is recorded at 10, so a rename at
  // 9 loses. 902 gets "work (2)" at 10, and the same name at 11 still counts as an update because
  // it moves the recorded time on. The last two then tie at 11, where "xyz" beats "work (2)" and
  // "abc" loses to "xyz".
  Case cases[] = {
      {"a reserved word in blanks", partition_op(901, "  all ", 10), ApplyOutcome::kCreated,
       "synced " + id.substr(20)},
      {"a taken name gets a counter", partition_op(902, "work", 10), ApplyOutcome::kCreated, "work (2)"},
      {"an archived one keeps a taken name", partition_op(903, "work", 10, true), ApplyOutcome::kCreated, "work"},
      {"an older rename loses", partition_op(901, "zzz", 9), ApplyOutcome::kSkipped, "synced " + id.substr(20)},
      {"a later rename in the same state still writes", partition_op(902, "work (2)", 11), ApplyOutcome::kUpdated,
       "work (2)"},
      {"the same time and a greater name", partition_op(902, "xyz", 11), ApplyOutcome::kUpdated, "xyz"},
      {"the same time and a smaller name", partition_op(902, "abc", 11), ApplyOutcome::kSkipped, "xyz"},
  };
  for (Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(apply(c.op), c.want);
    const auto& id_text = std::get<SyncOp::Partition>(c.op.value).id;
    auto meta = there_->partitions().meta(*parse_sync_key(id_text));
    ASSERT_TRUE(meta.ok() && *meta);
    EXPECT_EQ((*meta)->display_name, c.want_name);
  }
  // The default partition can't be renamed by an operation, whatever its time.
  EXPECT_EQ(apply(SyncOp{SyncOp::Partition{std::string(kDefaultPartitionId), 99, "x", false, std::nullopt}}),
            ApplyOutcome::kSkipped);
  EXPECT_TRUE(there().journal_lines().empty());
}

TEST_F(ApplyOps, AVectorFromAnotherModelIsMadeAgainAndOneOfAnotherWidthIsRefused) {
  here().memory(1, plain_memory(1));
  SyncOp::Create other_model = create_of(1);
  other_model.model_id = std::string(32, 'f');
  EXPECT_EQ(apply(SyncOp{other_model}), ApplyOutcome::kCreated);
  // The foreign model id sends the memory's text to the embedder once; the vector that came with
  // it is not used.
  EXPECT_EQ(embedder_->calls, 1);

  SyncOp::Create wrong_width = create_of(1);
  wrong_width.key = key_n(2).to_string();
  // Eight base64 characters are six bytes, or three halves of two bytes each. The model id is
  // still this store's own, so the vector is checked instead of being made again.
  wrong_width.embedding = wrong_width.embedding.substr(0, 8);  // three values, then the rest cut
  auto refused = apply_sync_ops(*there_, SyncOp{wrong_width});
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().to_string(), "embedding failed: synced memory " + wrong_width.key +
                                             " has a 3-wide embedding; this store uses 8");
  EXPECT_FALSE(apply_failure_stops(refused.error())) << "a vector of another width never fits: skipped";

  // An empty vector under this store's own model id is refused as well, not taken as a request to
  // embed the text.
  SyncOp::Create empty = create_of(1);
  empty.key = key_n(3).to_string();
  empty.embedding.clear();
  ASSERT_FALSE(apply_sync_ops(*there_, SyncOp{empty}).ok());

  // An embedder that fails now may work later: the failure stops the pull.
  embedder_->failures = 1;
  // The foreign model id is needed to reach the embedder at all, and the new key keeps the
  // operation from being skipped as one already applied.
  other_model.key = key_n(4).to_string();
  auto failed = apply_sync_ops(*there_, SyncOp{other_model});
  ASSERT_FALSE(failed.ok());
  EXPECT_TRUE(apply_failure_stops(failed.error()));
  // Neither the key nor a time may remain after the failure. A time left behind would make the
  // same operation look applied when it is tried again.
  EXPECT_FALSE(engine::StoreTestPeer(*there_).key_index().get(key_n(4)));
  EXPECT_EQ(recorded(4), 0u);
  EXPECT_FALSE(engine::SyncStoreAccess(*there_).applying()) << "the flag is put back on the error path";
}

// A carried vector is stored as the halves it came in; one that is not
// finite, or not whole halves, is refused and nothing is written.
TEST_F(ApplyOps, ACarriedVectorIsKeptBitForBitOrRefusedWhole) {
  here().memory(1, plain_memory(1));
  // Writes each half low byte first, so 0x3C00 becomes the bytes 00 3C, the order in which the
  // section stores them.
  const auto halves = [](std::vector<uint16_t> values) {
    std::string bytes;
    for (uint16_t v : values) bytes += {static_cast<char>(v & 0xff), static_cast<char>(v >> 8)};
    return bytes;
  };
  struct Case {
    const char* name;
    std::string bytes;
    // Empty when the vector must be stored. KEY in the text stands for the operation's key, which
    // is known only inside the loop.
    std::optional<std::string> refusal;
  };
  // A half with all five exponent bits set (0x7C00) is an infinity or a NaN; anything below that
  // is finite. The bad value moves between places so that a check of only some of them would show.
  // The two nine-value cases fix the order of the checks: 0x7C01 in ninth place is refused as
  // non-finite, while 0x7800, a finite 32768, gets as far as the width check.
  const Case cases[] = {
      {"the largest halves, the smallest subnormals and both zeros",
       halves({0x7BFF, 0xFBFF, 0x0001, 0x8001, 0x8000, 0x3C00, 0x03FF, 0x0000}), std::nullopt},
      {"an infinity", halves({0x3C00, 0x3C00, 0x3C00, 0x7C00, 0x3C00, 0x3C00, 0x3C00, 0x3C00}),
       "synced memory has a non-finite embedding"},
      {"a negative infinity", halves({0xFC00, 0, 0, 0, 0, 0, 0, 0}), "synced memory has a non-finite embedding"},
      {"a NaN", halves({0x3C00, 0x3C00, 0x3C00, 0x3C00, 0x3C00, 0x3C00, 0x3C00, 0xFE01}),
       "synced memory has a non-finite embedding"},
      {"a NaN in the second place", halves({0, 0x7E00, 0, 0, 0, 0, 0, 0}), "synced memory has a non-finite embedding"},
      {"an infinity in the third place", halves({0, 0, 0x7C00, 0, 0, 0, 0, 0}),
       "synced memory has a non-finite embedding"},
      {"a NaN past the width", halves({0, 0, 0, 0, 0, 0, 0, 0, 0x7C01}), "synced memory has a non-finite embedding"},
      {"a finite value past the width", halves({0, 0, 0, 0, 0, 0, 0, 0, 0x7800}),
       "synced memory KEY has a 9-wide embedding; this store uses 8"},
      {"half a value at the end", halves({0x3C00, 0, 0, 0, 0, 0, 0, 0}).substr(0, 15),
       "fp16 embedding section has an odd byte length"},
  };
  // Each case takes a fresh key, from 11 on, so none is applied as a change to a memory stored by
  // an earlier case.
  uint64_t n = 10;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SyncOp::Create op = create_of(1);
    op.key = key_n(++n).to_string();
    // The padding is taken off below: 16 bytes encode to 24 characters ending in two equals signs,
    // and 22 go into the operation.
    op.embedding = base::encode_base64(c.bytes);
    while (op.embedding.ends_with('=')) op.embedding.pop_back();
    auto applied = apply_sync_ops(*there_, SyncOp{op});
    if (c.refusal) {
      ASSERT_FALSE(applied.ok());
      std::string refusal = *c.refusal;
      if (const size_t at = refusal.find("KEY"); at != std::string::npos) refusal.replace(at, 3, op.key);
      EXPECT_EQ(applied.error().message(), refusal);
      // The same bytes would fail again on each try, so the pull passes over this operation
      // instead of stopping at it.
      EXPECT_FALSE(apply_failure_stops(applied.error()));
      EXPECT_FALSE(engine::StoreTestPeer(*there_).key_index().get(key_n(n)));
      continue;
    }
    ASSERT_TRUE(applied.ok()) << applied.error().to_string();
    const std::optional<store::DataBody> body = there().body(n);
    ASSERT_TRUE(body);
    const store::Section* stored = body->find(store::SectionKind::Embedding);
    ASSERT_TRUE(stored);
    // Compared as bytes, because as numbers the two zeros are equal and a lost sign would go
    // unnoticed.
    EXPECT_EQ(std::string(stored->bytes.begin(), stored->bytes.end()), c.bytes);
    EXPECT_TRUE(engine::StoreTestPeer(*there_).sidecar().slot_of(key_n(n)));
  }
}

TEST_F(ApplyOps, KeysMustBeExactUpperCaseUlidText) {
  here().memory(1, plain_memory(1));
  SyncOp::Create lower = create_of(1);
  // The cast to unsigned char is needed because tolower is undefined for negative values other
  // than EOF.
  for (char& c : lower.key) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  auto got = apply_sync_ops(*there_, SyncOp{lower});
  ASSERT_FALSE(got.ok());
  // The key is refused, not turned into upper case. Recorded times are found by key text, so a
  // second spelling would not find the first one's time.
  EXPECT_EQ(got.error().to_string(), "corrupt: sync op has a non-canonical key");
}

TEST_F(ApplyOps, ReadOnlyPartitionsRefuseLocalWritesButNotAppliedOnes) {
  there().partition(900, "shared", false, false);
  ASSERT_TRUE(share_partition(*there_, key_n(900).to_string(), "01JORG00000000000000000000").ok());
  ASSERT_TRUE(set_shared_read_only(*there_, key_n(900).to_string(), true).ok());

  MemoryDraft draft = plain_memory(1);
  draft.partition = key_n(900);
  // The sending store has the same partition id without the read-only mark, so it can write the
  // memory that is then applied.
  here().partition(900, "shared");
  here().memory(1, draft);
  auto applied = apply_org_op(*there_, key_n(900).to_string(), here().op_of(1), EntryAuthor{"01JACC", "dev1"});
  ASSERT_TRUE(applied.ok()) << applied.error().to_string();
  EXPECT_EQ(*applied, ApplyOutcome::kCreated);
  // The author is not part of the operation. It is handed to apply_org_op beside it and kept in a
  // section of the memory's body.
  auto author = engine::decode_author_section(there().body(1)->sections);
  ASSERT_TRUE(author);
  EXPECT_EQ(author->account, "01JACC");
  EXPECT_EQ(author->device, "dev1");

  // The same memory may not be changed here by this computer's own writes.
  auto local = there_->set_authoritative(key_n(1), true);
  ASSERT_FALSE(local.ok());
  EXPECT_EQ(local.error().to_string(),
            "config error: this partition is shared with you read-only, so memories can't be added or forgotten in it "
            "on this computer");
}

TEST_F(ApplyOps, ThePersonalStreamLeavesSharedPartitionsToTheirOwnStream) {
  const std::string shared = key_n(900).to_string();
  there().partition(900, "team", false, false);
  ASSERT_TRUE(share_partition(*there_, shared, "01JORG00000000000000000000").ok());
  here().partition(900, "team");
  // Memory 1 lies in the shared partition and memory 2 outside it, so each stream has one memory
  // it must leave alone.
  MemoryDraft draft = plain_memory(1);
  draft.partition = key_n(900);
  here().memory(1, draft);
  here().memory(2, plain_memory(2));

  struct Case {
    const char* name;
    SyncOp op;
    ApplyOutcome personal;
  };
  // What these cases leave is used below: memory 1 must still be absent so that the organisation
  // stream can create it, and memory 2 must be live so that a tombstone can be tried on it.
  const Case cases[] = {
      {"the shared partition itself",
       SyncOp{SyncOp::Partition{shared, 5, "renamed", false, std::nullopt}}, ApplyOutcome::kSkipped},
      {"a create into it", here().op_of(1), ApplyOutcome::kSkipped},
      {"a create elsewhere", here().op_of(2), ApplyOutcome::kCreated},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = apply_personal_op(*there_, c.op);
    ASSERT_TRUE(got.ok()) << got.error().to_string();
    EXPECT_EQ(*got, c.personal);
  }

  // The organisation stream passes only what stays inside its partition,
  // and a tombstone for a key it never saw leaves no placeholder that
  // would block the key in every stream.
  auto elsewhere = apply_org_op(*there_, shared, SyncOp{SyncOp::Tombstone{key_n(2).to_string(), 1}}, std::nullopt);
  ASSERT_TRUE(elsewhere.ok());
  EXPECT_EQ(*elsewhere, ApplyOutcome::kSkipped);
  // Memory 2 is outside the shared partition, so the organisation's tombstone has no say over it.
  EXPECT_TRUE(there().live(2));
  auto unknown = apply_org_op(*there_, shared, SyncOp{SyncOp::Tombstone{key_n(77).to_string(), 1}}, std::nullopt);
  ASSERT_TRUE(unknown.ok());
  EXPECT_EQ(*unknown, ApplyOutcome::kSkipped);
  EXPECT_FALSE(engine::StoreTestPeer(*there_).key_index().get(key_n(77)));
  // The very operation the personal stream skipped above is accepted here, because the stream it
  // arrives by decides.
  auto inside = apply_org_op(*there_, shared, here().op_of(1), std::nullopt);
  ASSERT_TRUE(inside.ok());
  EXPECT_EQ(*inside, ApplyOutcome::kCreated);
  auto deleted = apply_personal_op(*there_, SyncOp{SyncOp::Tombstone{key_n(1).to_string(), 1}});
  ASSERT_TRUE(deleted.ok());
  EXPECT_EQ(*deleted, ApplyOutcome::kSkipped) << "its memories are the organisation stream's";
  EXPECT_TRUE(there().live(1));
}

TEST(ApplyOpsSyncOff, RefusedWithSyncOff) {
  testing::TempDir dir;
  // No sync state was made in this folder and no opener is passed, unlike in the fixture's stores,
  // so the store opens normally with sync off.
  auto store = engine::testing::open_or_die(dir.path());
  ASSERT_TRUE(store);
  auto got = apply_sync_ops(*store, SyncOp{SyncOp::Tombstone{key_n(1).to_string(), 1}});
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error().to_string(), "config error: sync is not enabled for this store");
}

}  // namespace
}  // namespace tq::sync
