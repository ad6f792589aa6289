// The store steps of a personal sync round on real store folders: pulled
// entries applied in chunks under the shared store's lock, with an
// embedder that fails in the middle of a pull; positions written through to
// the cursor and the seen record; new histories; and what is collected for
// upload, a base that reaches a computer offline past 30 days included.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "crypto/base64url.h"
#include "engine/store_test_peer.h"
#include "sync/apply_ops.h"
#include "sync/partition_sharing.h"
#include "sync/round_steps.h"
#include "sync/sync_enable.h"
#include "sync/sync_pair.h"
#include "account/sync_seen.h"

namespace tq::sync {
namespace {

using engine::testing::MemoryDraft;
using engine::testing::plain_memory;
using records::SyncOp;
using testing::key_n;

// The account id that both the signed-in account and the positions carry. A stored cursor is taken
// over when the two agree, so a test that left it out of its position would read back a fresh
// position instead.
constexpr const char* kAccount = "01JACCOUNT0000000000000000";
// A time in milliseconds, used for the forgets and, with whole days of 86'400'000 added, for the
// clock.
constexpr uint64_t kStart = 1'800'000'000'000;

// A stand-alone entry hash of equal bytes: different fills give different hashes, so a check on
// digest(2) can't pass with the hash of entry 1.
crypto::Digest32 digest(uint8_t fill) {
  crypto::Digest32 d{};
  d.fill(fill);
  return d;
}

// "Here" makes the operations and "there" receives them, with the account's own files in a third
// folder. A test works on the receiving store either through shared() or through there_, not both:
// the first call of shared() moves the store out and leaves there_ null.
class RoundSteps : public testing::SyncPair {
 protected:
  void SetUp() override {
    SyncPair::SetUp();
    account_.folder = account_dir_.path();
    account_.state.account_id = kAccount;
  }
  // Hands "there" to a shared store, as the daemon's sync thread sees it.
  engine::SharedStore& shared() {
    // Made on first use, so that a test can still prepare there_ before handing it over. Later
    // calls return the same shared store, which is what lets a second pull go on from what the
    // first one applied.
    if (!shared_) shared_ = std::make_unique<engine::SharedStore>(std::move(there_), false);
    return *shared_;
  }
  // The roster number is kept one above the entry number so that the two can't be mistaken for
  // each other: entry 2 must leave position.seq at 2 and position.roster_seq at 3.
  PulledEntry entry(int64_t seq, std::vector<SyncOp> ops) {
    return PulledEntry{seq, seq + 1, digest(static_cast<uint8_t>(seq)), std::move(ops)};
  }
  // Read from the account folder on each call, so the checks see what was written there and not a
  // value held in memory. Empty when no record has been written.
  std::optional<state::Seen> seen() { return load_sync_seen(account_); }

  account::Account account_;
  testing::TempDir account_dir_;
  std::unique_ptr<engine::SharedStore> shared_;
};

TEST_F(RoundSteps, AnEmbedderFailureStopsThePullBeforeTheEntryAndTheNextRoundAppliesIt) {
  here().memory(1, plain_memory(1));
  here().memory(2, plain_memory(2));
  SyncOp::Create needs_embedding = std::get<SyncOp::Create>(here().op_of(2).value);
  // A model id that isn't the store's makes the carried vector useless there, so applying this
  // create has to call the embedder, which is where the failure comes in. Entry 1 keeps its vector
  // and doesn't need the embedder.
  needs_embedding.model_id = std::string(32, 'e');
  PulledEntries pulled;
  pulled.first_hash = crypto::encode_base64url(digest(1));
  pulled.entries = {entry(1, {here().op_of(1)}), entry(2, {SyncOp{needs_embedding}})};

  testing::LogCapture log;
  SyncPosition position;
  position.account_id = kAccount;
  // One failure only: the first pull uses it up on entry 2, and the retry below finds the embedder
  // working again.
  embedder_->failures = 1;
  auto stopped = apply_pulled_entries(account_, shared(), position, pulled);
  ASSERT_FALSE(stopped.ok());
  EXPECT_EQ(stopped.error().display(),
            "couldn't read or write the account state: applying sync entry 2: embedding failed: the model worker "
            "stopped");
  EXPECT_EQ(position.seq, 1) << "the position stays before the entry that stopped";
  {
    // The guard is confined to this block because the retry takes the same lock itself; holding it
    // any longer would block that pull.
    auto guard = shared().blocking_write_as(engine::HolderKind::sync());
    EXPECT_EQ(engine::StoreTestPeer(*guard).key_index().get(key_n(1)).has_value(), true);
    EXPECT_FALSE(engine::StoreTestPeer(*guard).key_index().get(key_n(2)).has_value()) << "nothing of it was dropped for good";
    std::optional<state::SyncCursorMeta> cursor;
    with_journal_state(*guard, [&](JournalSyncState& s) { cursor = s.meta.cursor; });
    ASSERT_TRUE(cursor);
    EXPECT_EQ(cursor->seq, 1);
    EXPECT_EQ(cursor->first_hash, pulled.first_hash);
  }
  // The seen record in the account folder has to agree with the cursor in the store: both stop at
  // entry 1, although the pull as a whole returned an error.
  EXPECT_EQ(seen()->seq, 1);

  // The next round pulls the same entries again; the first one's op is
  // already there and is passed over.
  auto retried = apply_pulled_entries(account_, shared(), position, pulled);
  ASSERT_TRUE(retried.ok()) << retried.error().display();
  // One and not two: the create of entry 1 counts neither as applied again nor as a failure, so
  // repeating a pull that stopped halfway does no harm to the counts.
  EXPECT_EQ(retried->applied, 1u);
  EXPECT_EQ(retried->skipped_failures, 0u);
  EXPECT_EQ(position.seq, 2);
  EXPECT_EQ(position.hash, crypto::encode_base64url(digest(2)));
  EXPECT_EQ(position.roster_seq, 3);
  EXPECT_EQ(seen()->seq, 2);
  auto guard = shared().blocking_write_as(engine::HolderKind::sync());
  EXPECT_TRUE(engine::StoreTestPeer(*guard).key_index().get(key_n(2)).has_value());
}

TEST_F(RoundSteps, AVectorOfAnotherWidthIsSkippedCountedAndThePullGoesOn) {
  here().memory(1, plain_memory(1));
  here().memory(2, plain_memory(2));
  SyncOp::Create narrow = std::get<SyncOp::Create>(here().op_of(2).value);
  // Eight base64url characters decode to 6 bytes, which at 2 bytes a number is the 3-wide vector
  // named in the message below. The model id is left as it was, so the vector is judged by its
  // width and not embedded again.
  narrow.embedding = narrow.embedding.substr(0, 8);
  PulledEntries pulled;
  // The bad operation comes first, so memory 1 is applied only if the rest of the entry goes on
  // after the skip. Unlike an embedder failure, a wrong width would fail the same way on each
  // retry, so it must not hold the position back.
  pulled.entries = {entry(1, {SyncOp{narrow}, here().op_of(1)})};

  testing::LogCapture log;
  SyncPosition position;
  position.account_id = kAccount;
  auto done = apply_pulled_entries(account_, shared(), position, pulled);
  ASSERT_TRUE(done.ok()) << done.error().display();
  EXPECT_EQ(done->applied, 1u);
  EXPECT_EQ(done->skipped_failures, 1u);
  EXPECT_EQ(position.seq, 1);
  EXPECT_TRUE(log.any_contains("tavelquorn: skipped one op in sync entry 1: embedding failed: synced memory " +
                               key_n(2).to_string() + " has a 3-wide embedding; this store uses 8"));
}

TEST_F(RoundSteps, AnEntryLongerThanAChunkIsAppliedWholeAndAnEmptyOneStillMovesThePosition) {
  std::vector<SyncOp> ops;
  // The keys run from 1000 to 1259 without a repeat, so each partition counts as applied once and
  // the total must be exactly 260, with nothing lost or doubled where one chunk ends and the next
  // begins.
  for (uint64_t n = 0; n < 260; ++n)
    ops.push_back(SyncOp{SyncOp::Partition{key_n(1000 + n).to_string(), 5, "p" + std::to_string(n), false,
                                            std::nullopt}});
  PulledEntries pulled;
  // The second entry has no operation to carry the position along; if it were passed over, the
  // position would stay at 1 and the same entry would be pulled again in each round.
  pulled.entries = {entry(1, std::move(ops)), entry(2, {})};
  SyncPosition position;
  position.account_id = kAccount;
  auto done = apply_pulled_entries(account_, shared(), position, pulled);
  ASSERT_TRUE(done.ok()) << done.error().display();
  EXPECT_EQ(done->applied, 260u);
  EXPECT_EQ(position.seq, 2);
  // The pull gave no first hash of its own here, so it has to be learned from entry 1, and entry 2
  // must not replace it.
  EXPECT_EQ(position.first_hash, crypto::encode_base64url(digest(1))) << "entry 1 names the history";
}

// A pull's index writes are made beside its store writes; the store and its
// answers must end exactly as when every operation is applied alone, one
// after the other: creates over several chunks, forgets of memories created
// earlier in the same pull, a forget of a key never seen, a memory embedded
// again here, and a create that only moves a memory already applied.
TEST_F(RoundSteps, APulledRunEndsAsTheSameOperationsAppliedOneByOne) {
  constexpr uint64_t kMemories = 300;
  for (uint64_t n = 1; n <= kMemories; ++n) {
    MemoryDraft draft = plain_memory(n);
    if (n % 5 == 0) draft.text += " harbour log line " + std::to_string(n % 11);
    here().memory(n, draft);
  }
  here().partition(900, "travel");
  std::vector<SyncOp> ops = here().base();
  std::vector<SyncOp> later;
  // Forgets memories 3, 16, 29 and so on up to 289, which makes 23. Memories 7 and 10, reused
  // below, are not among them.
  for (uint64_t n = 3; n <= kMemories; n += 13)
    later.push_back(SyncOp{SyncOp::Tombstone{key_n(n).to_string(), kStart + n}});
  later.push_back(SyncOp{SyncOp::Tombstone{key_n(5000).to_string(), kStart}});
  SyncOp::Create embedded_here = std::get<SyncOp::Create>(here().op_of(7).value);
  // A new key with the text of memory 7: it is a memory of its own and takes one more vector slot,
  // filled by the store's own embedder because of the foreign model id.
  embedded_here.key = key_n(4000).to_string();
  embedded_here.model_id = std::string(32, 'e');
  later.push_back(SyncOp{embedded_here});
  // Same key and text as the memory already applied, but another partition and a later time, so
  // that it wins over the first create. It must change the partition without adding a vector slot.
  SyncOp::Create moved = std::get<SyncOp::Create>(here().op_of(10).value);
  moved.partition = key_n(900).to_string();
  moved.t += 1000;
  later.push_back(SyncOp{moved});

  PulledEntries pulled;
  // The forgets go into the second entry, after the creates they refer to, yet in the same pull:
  // index changes still waiting from the creates must be settled in the right order.
  pulled.entries = {entry(1, ops), entry(2, later)};
  SyncPosition position;
  position.account_id = kAccount;
  auto done = apply_pulled_entries(account_, shared(), position, pulled);
  ASSERT_TRUE(done.ok()) << done.error().display();
  ASSERT_EQ(position.seq, 2);

  testing::TempDir serial_dir;
  // The sync state has to be in the folder before the store is opened on it, since opening is what
  // picks it up; the comparison of key times further down reads it.
  ASSERT_TRUE(new_sync_state(serial_dir.path(), store::FileSystem::real(), clock_.clock()).ok());
  std::unique_ptr<engine::Store> serial = open(serial_dir.path());
  for (const std::vector<SyncOp>* run : {&ops, &later})
    for (const SyncOp& op : *run) ASSERT_TRUE(apply_personal_op(*serial, op).ok());

  // Held to the end of the test, as pulled_store and the peer refer to the store behind this
  // guard.
  auto guard = shared().blocking_write_as(engine::HolderKind::sync());
  engine::Store& pulled_store = *guard;
  engine::StoreTestPeer a(pulled_store), b(*serial);
  EXPECT_TRUE(a.fts() == b.fts()) << "the same terms, documents and postings under the same numbers";
  ASSERT_EQ(a.sidecar().keys(), b.sidecar().keys()) << "the same vector slots in the same order";
  for (uint32_t slot = 0; slot < a.sidecar().size(); ++slot)
    EXPECT_EQ(a.sidecar().vector_at(slot), b.sidecar().vector_at(slot)) << "slot " << slot;
  // 300 memories less the 23 forgotten, plus the one embedded here: 278. The move and the forget
  // of the unknown key add none.
  EXPECT_EQ(a.sidecar().size(), kMemories - 23 + 1);

  std::vector<ObjectKey> keys = {key_n(900), key_n(4000), key_n(5000)};
  for (uint64_t n = 1; n <= kMemories; ++n) keys.push_back(key_n(n));
  for (const ObjectKey& key : keys) {
    SCOPED_TRACE(key.to_string());
    const std::optional<store::DataBody> left = StoreHand{pulled_store}.body(key);
    // A body must be there even for the forgotten memories and for key 5000, which was never
    // created: a forget leaves a record behind rather than nothing.
    ASSERT_TRUE(left);
    EXPECT_EQ(left, StoreHand{*serial}.body(key));
  }
  EXPECT_EQ(StoreHand{pulled_store}.state().meta.key_t, StoreHand{*serial}.state().meta.key_t);

  for (const char* query : {"topic3", "harbour log line 4", "memory number 42"}) {
    SCOPED_TRACE(query);
    // Embedded once and handed to both stores, so a difference in the answers can come only from
    // the stores themselves.
    const std::vector<float> embedding = embedder_->embed_document(query).value();
    auto left = pulled_store.recall(query, embedding, 20, engine::RecallFilter{}, engine::RecallOptions{});
    auto right = serial->recall(query, embedding, 20, engine::RecallFilter{}, engine::RecallOptions{});
    ASSERT_TRUE(left.ok() && right.ok());
    // Without this, two empty answers would agree and the loop below would check nothing.
    ASSERT_FALSE(left->candidates.empty());
    ASSERT_EQ(left->candidates.size(), right->candidates.size());
    for (size_t i = 0; i < left->candidates.size(); ++i) {
      EXPECT_EQ(left->candidates[i].key, right->candidates[i].key) << "place " << i;
      EXPECT_EQ(left->candidates[i].distance, right->candidates[i].distance) << "place " << i;
      EXPECT_EQ(left->candidates[i].text_rank, right->candidates[i].text_rank) << "place " << i;
    }
  }
}

TEST(RoundStepsSyncOff, AnEmptyPullTurnsSyncOnAndLearnsTheFirstHash) {
  testing::TempDir dir, account_dir;
  engine::StoreEnvironment env = engine::default_environment();
  env.open_sync_state = sync_state_opener();
  // Opened on an empty folder, without the fixture and without making a sync state first, so the
  // store starts with sync off.
  engine::SharedStore shared(engine::testing::open_or_die(dir.path(), engine::testing::fixed_embedder(), env),
                             false);
  account::Account account;
  account.folder = account_dir.path();
  account.state.account_id = kAccount;
  SyncPosition position;
  position.account_id = kAccount;
  PulledEntries pulled;
  pulled.first_hash = "first";
  auto done = apply_pulled_entries(account, shared, position, pulled);
  ASSERT_TRUE(done.ok()) << done.error().display();
  EXPECT_EQ(done->applied, 0u);
  EXPECT_EQ(position.first_hash, "first");
  auto guard = shared.blocking_write_as(engine::HolderKind::sync());
  EXPECT_TRUE(sync_enabled(*guard));
  // Read back from the store, which shows that the first hash was saved with the cursor and not
  // just set in the caller's position. The number stays 0 because no entry was applied.
  auto taken = snapshot_sync_state(account, *guard);
  ASSERT_TRUE(taken.ok());
  EXPECT_EQ(taken->first_hash, "first");
  EXPECT_EQ(taken->seq, 0);
}

TEST_F(RoundSteps, RecordingAPositionMovesTheSeenRecordOnlyForwardInOneHistory) {
  struct Case {
    const char* name;
    std::optional<state::Seen> before;
    int64_t seq;
    std::string first_hash;
    std::optional<state::Seen> after;
  };
  // Within one history the higher number stays: 4 after 9 under "h1" leaves 9. A different first
  // hash, an empty one included, replaces the record whatever the numbers, so 2 under "h2" takes
  // the place of 9.
  const Case cases[] = {
      {"a fresh position writes no file", std::nullopt, 0, "", std::nullopt},
      {"the first entry", std::nullopt, 1, "h1", state::Seen{kAccount, 1, "h1"}},
      {"behind in the same history", state::Seen{kAccount, 9, "h1"}, 4, "h1", state::Seen{kAccount, 9, "h1"}},
      {"another history, even lower", state::Seen{kAccount, 9, "h1"}, 2, "h2", state::Seen{kAccount, 2, "h2"}},
      {"no first hash, further on", state::Seen{kAccount, 9, "h1"}, 12, "", state::Seen{kAccount, 12, ""}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The cases share one account folder, so the record of the case before has to go. The cursor
    // in the store isn't cleared; each case overwrites it.
    std::filesystem::remove(account_dir_.path() / "sync_seen.json");
    if (c.before) {
      ASSERT_TRUE(save_sync_seen(account_, *c.before).ok());
    }
    SyncPosition position;
    position.account_id = kAccount;
    position.seq = c.seq;
    position.first_hash = c.first_hash;
    ASSERT_TRUE(record_sync_position(account_, *there_, position).ok());
    EXPECT_EQ(seen(), c.after);
    auto taken = snapshot_sync_state(account_, *there_);
    ASSERT_TRUE(taken.ok());
    // The cursor follows the position even where the seen record does not: in the case that is
    // behind, the cursor goes to 4 while the record stays at 9.
    EXPECT_EQ(*taken, position) << "the cursor holds the position";
  }
  account::Account other;
  other.folder = account_.folder;
  other.state.account_id = "01JOTHER000000000000000000";
  auto fresh = snapshot_sync_state(other, *there_);
  ASSERT_TRUE(fresh.ok());
  EXPECT_EQ(fresh->seq, 0) << "another account's cursor is not taken";
  EXPECT_EQ(fresh->hash, kNoEntryHash);
  other.state.account_id.reset();
  auto signed_out = snapshot_sync_state(other, *there_);
  ASSERT_FALSE(signed_out.ok());
  EXPECT_EQ(signed_out.error().display(), "Not signed in.");
}

TEST_F(RoundSteps, ANewHistoryRetiresTheOldOneAndRebuildsTheJournal) {
  there().memory(1, plain_memory(1), false);
  SyncPosition position;
  position.account_id = kAccount;
  // Fills the list to its limit of 32, "old0" to "old31", so that retiring "current" has to push
  // out "old0".
  for (int i = 0; i < 32; ++i) position.retired_first.push_back("old" + std::to_string(i));
  position.first_hash = "current";
  position.seq = 40;
  position.roster_seq = 7;
  position.min_first_roster = 3;
  ASSERT_TRUE(save_sync_seen(account_, state::Seen{kAccount, 40, "current"}).ok());

  ASSERT_TRUE(start_new_history(account_, *there_, position).ok());
  EXPECT_EQ(position.seq, 0);
  EXPECT_EQ(position.hash, kNoEntryHash);
  EXPECT_TRUE(position.first_hash.empty());
  // Raised from 3 to the roster number the old history had reached, 7.
  EXPECT_EQ(position.min_first_roster, 7);
  ASSERT_EQ(position.retired_first.size(), 32u);
  EXPECT_EQ(position.retired_first.front(), "old1") << "the oldest retired hash is dropped";
  EXPECT_EQ(position.retired_first.back(), "current");
  // The record falls from 40 to 0, which the forward-only rule allows because the first hash is no
  // longer "current".
  EXPECT_EQ(seen(), (state::Seen{kAccount, 0, ""}));
  ASSERT_EQ(there().journal_lines().size(), 1u) << "everything the store holds goes into the new history";
  EXPECT_EQ(there().journal_lines()[0].id, key_n(1).to_string());

  ASSERT_TRUE(start_new_history(account_, *there_, position).ok());
  EXPECT_EQ(position.retired_first.size(), 32u) << "an empty first hash is not retired";
}

TEST_F(RoundSteps, PendingLinesThatYieldNothingAreAcknowledgedAndLocalOnlyStopsABase) {
  there().partition(900, "mine", false, false);
  ASSERT_TRUE(set_partition_local_only(*there_, key_n(900), true).ok());
  MemoryDraft draft = plain_memory(1);
  draft.partition = key_n(900);
  there().memory(1, draft);
  // The outer result tells whether collecting worked, the inner optional whether there is
  // something to push. Memory 1 lies in a partition kept here, so its line gives no operation;
  // starting from 0, with no batch waiting before it, that line can be acknowledged at once.
  auto none = collect_pending_ops(*there_, 0);
  ASSERT_TRUE(none.ok());
  EXPECT_FALSE(*none);
  EXPECT_EQ(there().state().meta.personal_acked, 1u);
  EXPECT_TRUE(there().journal_lines().empty()) << "acknowledged lines are compacted away";
  auto base = collect_base_ops(*there_);
  ASSERT_TRUE(base.ok());
  EXPECT_FALSE(*base) << "no base while a partition is kept here";

  there().memory(2, plain_memory(2));
  auto pending = collect_pending_ops(*there_, 0);
  ASSERT_TRUE(pending.ok() && *pending);
  EXPECT_EQ((*pending)->kind, "ops");
  EXPECT_EQ((*pending)->upto, 2u);
  ASSERT_EQ((*pending)->ops.size(), 1u);

  SyncPosition position;
  position.account_id = kAccount;
  // The pushed entry is number 1, so its hash also becomes the first hash of the history. The
  // lines up to the batch's last, 2, are acknowledged in the same step.
  ASSERT_TRUE(record_pushed_head(account_, *there_, position, **pending, PushedHead{1, 4, digest(9)}).ok());
  EXPECT_EQ(position.first_hash, crypto::encode_base64url(digest(9)));
  EXPECT_EQ(position.roster_seq, 4);
  EXPECT_EQ(there().state().meta.personal_acked, 2u);
  EXPECT_EQ(there().state().meta.cursor->seq, 1);
  // The round records the position once after its pushes.
  EXPECT_FALSE(seen());
  ASSERT_TRUE(record_sync_position(account_, *there_, position).ok());
  EXPECT_EQ(seen()->seq, 1);

  // An id that doesn't parse is passed over without an error; the partition is still cleared by
  // the next call.
  ASSERT_TRUE(clear_local_only_for_shared(*there_, "not a ulid").ok());
  ASSERT_TRUE(clear_local_only_for_shared(*there_, key_n(900).to_string()).ok());
  EXPECT_TRUE(local_only_partitions(*there_).empty());
  auto owed = collect_pending_ops(*there_, 0);
  ASSERT_TRUE(owed.ok() && *owed);
  EXPECT_EQ((*owed)->ops.size(), 2u) << "the partition and its memory now travel";

  // A reseed owed (a failed append, a state started over) rebuilds the
  // journal from the whole store before anything is collected.
  ASSERT_TRUE(ack_sync_upload(*there_, std::nullopt, (*owed)->upto).ok());
  // The lines collected above have just been acknowledged, so the three operations expected below,
  // memory 2 among them, can only come from the rebuilt journal.
  there().state().needs_reseed = true;
  auto reseeded = collect_pending_ops(*there_, 0);
  ASSERT_TRUE(reseeded.ok() && *reseeded);
  EXPECT_FALSE(there().state().needs_reseed);
  EXPECT_EQ((*reseeded)->ops.size(), 3u) << "the partition and both memories";
}

// The round collects the batches after one not yet pushed; when those
// yield nothing, acknowledging them would also acknowledge that batch's
// lines, lost if its push never comes.
TEST_F(RoundSteps, LinesAfterABatchNotYetPushedAreNotAcknowledgedWithIt) {
  there().partition(900, "mine", false, false);
  ASSERT_TRUE(set_partition_local_only(*there_, key_n(900), true).ok());
  there().memory(1, plain_memory(1));
  MemoryDraft kept_here = plain_memory(2);
  kept_here.partition = key_n(900);
  there().memory(2, kept_here);
  const std::vector<JournalLine> lines = there().journal_lines();
  ASSERT_EQ(lines.size(), 2u);
  ASSERT_EQ(lines[0].id, key_n(1).to_string());

  auto after_unpushed = collect_pending_ops(*there_, lines[0].s);
  ASSERT_TRUE(after_unpushed.ok());
  EXPECT_FALSE(*after_unpushed);
  EXPECT_EQ(there().state().meta.personal_acked, 0u) << "the batch before them is not pushed yet";

  // Collecting from the start again still finds memory 1, which shows that its line outlived the
  // empty collection above.
  auto pending = collect_pending_ops(*there_, 0);
  ASSERT_TRUE(pending.ok() && *pending);
  ASSERT_EQ((*pending)->ops.size(), 1u);
  EXPECT_EQ(std::get<SyncOp::Create>((*pending)->ops[0].value).key, key_n(1).to_string());
}

// The other computer was away longer than the 30 days after which a
// forgotten memory's stub stops travelling as a pending operation; the
// base it skips to must still delete that memory there.
TEST_F(RoundSteps, AComputerOfflinePastThirtyDaysForgetsWhatWasForgottenMeanwhile) {
  here().memory(1, plain_memory(1));
  here().memory(2, plain_memory(2));
  for (const SyncOp& op : here().base()) ASSERT_TRUE(apply_sync_ops(*there_, op).ok());
  ASSERT_TRUE(there().live(1));

  here().forget(1, kStart, false);
  // One day past the limit, counted from the time of the forget at kStart.
  clock_.set(kStart + 31 * 86'400'000ull);
  auto pending = collect_pending_ops(*here_, 0);
  ASSERT_TRUE(pending.ok());
  // There may be nothing pending or there may be creates left; the check is just that no forget
  // travels this way any more.
  if (*pending) {
    for (const SyncOp& op : (*pending)->ops) EXPECT_FALSE(std::holds_alternative<SyncOp::Tombstone>(op.value));
  }

  auto base = collect_base_ops(*here_);
  ASSERT_TRUE(base.ok() && *base);
  EXPECT_EQ((*base)->kind, "base");
  for (const SyncOp& op : (*base)->ops) ASSERT_TRUE(apply_personal_op(*there_, op).ok());
  EXPECT_FALSE(there().live(1)) << "the forgotten memory does not stay on the computer that was away";
  // The base removes what was forgotten and nothing else: memory 2, which both computers hold, has
  // to survive it.
  EXPECT_TRUE(there().live(2));
}

}  // namespace
}  // namespace tq::sync
