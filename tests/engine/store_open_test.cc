// Opening a store folder: every index built in one pass (or the older three
// passes), the folder-level refusals, degraded opens, and the settings and
// counters the open keeps.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <algorithm>
#include <bit>
#include <fstream>

#include "engine/open_index_build.h"
#include "engine/open_store.h"
#include "engine/shared_store.h"
#include "engine/store_test_peer.h"
#include "engine_test_util.h"
#include "store/checkpoint.h"
#include "store/dictionary.h"
#include "store/placement_files.h"
#include "store/segment_file.h"
#include "store/store_lock.h"
#include "vector/codebook.h"
#include "workers/worker_pool.h"

namespace tq::engine {
namespace {

using testing::fixed_embedder;
using testing::key_n;
using testing::memory_body;
using testing::MemoryDraft;
using testing::open_or_die;
using testing::plain_memory;
using testing::remember_range;
using testing::TempDir;

// Sets an environment variable for one test.
class ScopedEnv {
 public:
  // Setting the variable overwrites the old value in place, so it is copied out first, into a
  // string of its own: the pointer from `getenv` may not survive the `setenv` below.
  ScopedEnv(const char* name, const char* value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    // A null value means the test wants the variable absent, which differs from setting it to an
    // empty string.
    if (value)
      ::setenv(name, value, 1);
    else
      ::unsetenv(name);
  }
  // Puts back what the constructor found, including absence. A scope declared before the store it
  // configures is destroyed after it, so the variable stays set for the store's whole life.
  ~ScopedEnv() {
    if (old_)
      ::setenv(name_, old_->c_str(), 1);
    else
      ::unsetenv(name_);
  }

 private:
  // Held as a pointer and not copied, so the name must outlive the scope. The tests here pass
  // string literals.
  const char* name_;
  // Empty when the variable was not set at all; the destructor then unsets it instead of writing
  // an empty value.
  std::optional<std::string> old_;
};

// Writes records of each shape the indexes care about, closes the store, then opens it once with
// the legacy switch at 0 and once at 1. Both opens must arrive at the same indexes, lists and
// access times.
TEST(StoreOpenTest, ReopenedStoreRebuildsEveryIndexFromTheRecords) {
  TempDir dir;
  {
    // The inner scope closes this store before the loop below opens the folder again; a second
    // open is refused while the first store holds the lock.
    auto s = open_or_die(dir.path());
    ASSERT_TRUE(s);
    remember_range(*s, 1, 20);
    // A forget, a user-tagged memory, a connector piece and a grouped piece.
    store::GroupBuilder group;
    // Key 3 was saved by the range above, so this record turns an existing memory into a forgotten
    // one instead of adding a key.
    group.add(store::record_type::kMemory, key_n(3), testing::tombstone_body());
    MemoryDraft user = plain_memory(30);
    user.tags = {"role:user", "topic"};
    group.add(store::record_type::kMemory, key_n(30), memory_body(user));
    MemoryDraft piece = plain_memory(31);
    // The only provenance in the store, which is why the set of provenance keys has exactly one
    // entry after reopening.
    piece.provenance = ChunkProvenance{"c1", "notes/a.md"};
    piece.injection_flagged = true;
    group.add(store::record_type::kMemory, key_n(31), memory_body(piece));
    MemoryDraft grouped = plain_memory(32);
    // The group is named by the piece's own key, so the group index must list key 32 under key 32.
    grouped.group = MemoryGroupRef{key_n(32), 0};
    group.add(store::record_type::kMemory, key_n(32), memory_body(grouped));
    ASSERT_TRUE(StoreTestPeer(*s).commit(std::move(group)).ok());
    testing::expect_indexes_agree(*s);
  }
  for (const char* legacy : {"0", "1"}) {
    ScopedEnv env("TAVELQUORN_OPEN_LEGACY", legacy);
    auto s = open_or_die(dir.path());
    ASSERT_TRUE(s);
    SCOPED_TRACE(legacy);
    testing::expect_indexes_agree(*s);
    // Twenty memories from the range, less the forgotten key 3, plus the new keys 30, 31 and 32:
    // 20 - 1 + 3 = 22.
    EXPECT_EQ(engine::StoreTestPeer(*s).key_index().live_object_count(), 22u);
    EXPECT_TRUE(engine::StoreTestPeer(*s).derived().role_user_keys.contains(key_n(30)));
    EXPECT_EQ(engine::StoreTestPeer(*s).derived().provenance_keys.size(), 1u);
    EXPECT_TRUE(engine::StoreTestPeer(*s).derived().injection_flagged_keys.contains(key_n(31)));
    EXPECT_EQ(engine::StoreTestPeer(*s).derived().group_index.groups().at(key_n(32)), std::vector<ObjectKey>{key_n(32)});
    EXPECT_TRUE(s->properties().degraded_reasons().empty());
    // Every live key starts in the access tracker at its own time, unread.
    engine::StoreTestPeer(*s).with_access_tracker([&](store::AccessTracker& t) {
      EXPECT_EQ(t.size(), 22u);
      auto stat = t.get(key_n(5));
      ASSERT_TRUE(stat);
      EXPECT_EQ(stat->last_access_ms, key_created_ms(key_n(5)));
      EXPECT_EQ(stat->access_count, 0u);
    });
  }
}

TEST(StoreOpenTest, SavedPlacementStatisticsComeBackAtOpen) {
  TempDir dir;
  { auto s = open_or_die(dir.path()); ASSERT_TRUE(s); remember_range(*s, 1, 3); }
  store::AccessTracker saved;
  // Statistics are saved for key 2 alone of the three live keys, so the open has to combine the
  // file with the keys it finds in the records.
  saved.load(key_n(2), store::AccessStat{1700000099000ull, 5, 321, true});
  // Written straight into the folder while no store is open on it, so the next open is the first
  // to see the file.
  ASSERT_TRUE(store::placement_stats_write(dir.path(), saved, store::FileSystem::real()).ok());
  auto s = open_or_die(dir.path());
  ASSERT_TRUE(s);
  engine::StoreTestPeer(*s).with_access_tracker([&](store::AccessTracker& t) {
    // Keys 1 and 3 are not in the saved file but still get an entry, with no accesses counted.
    EXPECT_EQ(t.size(), 3u);
    EXPECT_EQ(t.get(key_n(2)), (store::AccessStat{1700000099000ull, 5, 321, true}));
    EXPECT_EQ(t.get(key_n(1))->access_count, 0u);
  });
}

TEST(StoreOpenTest, LegacySwitchTakesOnlyAnExactOne) {
  // The switch is checked by its parse rule; here the open itself with a
  // blank before the one takes the normal path and still builds everything.
  TempDir dir;
  { auto s = open_or_die(dir.path()); ASSERT_TRUE(s); remember_range(*s, 1, 3); }
  // Blanks are not trimmed for this switch, unlike the date slot and selective recall settings,
  // which are read correctly with blanks around their values in the settings test below.
  ScopedEnv env("TAVELQUORN_OPEN_LEGACY", " 1");
  auto s = open_or_die(dir.path());
  ASSERT_TRUE(s);
  testing::expect_indexes_agree(*s);
}

TEST(StoreOpenTest, VectorsEnterTheSidecarAtUnitLengthAndZeroVectorsUnchanged) {
  TempDir dir;
  {
    auto s = open_or_die(dir.path());
    ASSERT_TRUE(s);
    store::GroupBuilder group;
    MemoryDraft zero = plain_memory(1);
    // A zero vector has no length to divide by: scaling it to unit length would give NaN in each
    // component, so it has to be stored as it is.
    zero.embedding = std::vector<float>(testing::kWidth, 0.0f);
    group.add(store::record_type::kMemory, key_n(1), memory_body(zero));
    MemoryDraft two = plain_memory(2);
    // All zeros except a first component of 2, so the length is 2 and scaling gives 2 / 2 = 1 in
    // that component.
    two.embedding = std::vector<float>(testing::kWidth, 0.0f);
    (*two.embedding)[0] = 2.0f;
    group.add(store::record_type::kMemory, key_n(2), memory_body(two));
    MemoryDraft textless = plain_memory(3);
    textless.with_text = false;
    group.add(store::record_type::kMemory, key_n(3), memory_body(textless));
    ASSERT_TRUE(StoreTestPeer(*s).commit(std::move(group)).ok());
  }
  auto s = open_or_die(dir.path());
  ASSERT_TRUE(s);
  // Dereferencing the slot relies on the key being in the sidecar, so this line also needs the
  // zero vector to have been given a slot and not been dropped.
  auto zero = engine::StoreTestPeer(*s).sidecar().vector_at(*engine::StoreTestPeer(*s).sidecar().slot_of(key_n(1)));
  EXPECT_EQ(zero, std::vector<float>(testing::kWidth, 0.0f));
  auto unit = engine::StoreTestPeer(*s).sidecar().vector_at(*engine::StoreTestPeer(*s).sidecar().slot_of(key_n(2)));
  EXPECT_FLOAT_EQ(unit[0], 1.0f);
  // A memory without a text has a filter entry but no full-text document.
  EXPECT_TRUE(engine::StoreTestPeer(*s).derived().filter_index->contains(key_n(3)));
  // Without a text there is nothing to hash, and the key also stays out of the ordered list of
  // text keys checked next.
  EXPECT_FALSE(engine::StoreTestPeer(*s).fts().text_hash(key_n(3)));
  EXPECT_FALSE(engine::StoreTestPeer(*s).derived().ordered_keys.contains(key_n(3)));
}

TEST(StoreOpenTest, ConnectorPiecesOverThePieceCapAreCounted) {
  TempDir dir;
  {
    auto s = open_or_die(dir.path());
    ASSERT_TRUE(s);
    store::GroupBuilder group;
    // Three memories around the cap: 1 has 6000 bytes and a provenance, 2 has 6001 and a
    // provenance, 3 has 6001 and none. Only 2 is both a connector piece and too long, so the count
    // is 1.
    for (uint64_t n : {1, 2, 3}) {
      MemoryDraft m = plain_memory(n);
      m.text = std::string(n == 1 ? 6000 : 6001, 'a');
      if (n != 3) m.provenance = ChunkProvenance{"c", "f" + std::to_string(n)};
      group.add(store::record_type::kMemory, key_n(n), memory_body(m));
    }
    ASSERT_TRUE(StoreTestPeer(*s).commit(std::move(group)).ok());
  }
  auto s = open_or_die(dir.path());
  ASSERT_TRUE(s);
  // 6000 bytes is within the cap; a long memory that is no connector piece
  // does not count.
  EXPECT_EQ(engine::StoreTestPeer(*s).over_cap_live_chunks(), 1u);
}

// Flips one byte inside the record at the location.
void damage_record(const fs::path& dir, const store::MemberLocation& at) {
  // Rewrites the whole segment file, so the store must be closed first. The file keeps its length,
  // and the other records keep their offsets.
  fs::path file = store::segment_file_path(dir, at.segment_id);
  auto bytes = store::testing::file_bytes(file);
  // XOR with 0xFF changes all eight bits, so the byte is sure to differ whatever it held. Calling
  // this twice for one location would restore the record.
  bytes[at.offset + 45] ^= 0xFF;
  store::testing::write_bytes(file, bytes);
}

// One damaged record must not stop the open or hide its neighbours. The store opens on either
// path, reports that record's place once and leaves its memory out of the filter index.
TEST(StoreOpenTest, DamagedRecordOpensDegradedAndIsNamedOnce) {
  TempDir dir;
  store::MemberLocation damaged;
  {
    auto s = open_or_die(dir.path());
    ASSERT_TRUE(s);
    remember_range(*s, 1, 3);
    // Saved by a call of its own, after keys 1 to 3, so the location to damage is the first and
    // only one in this outcome.
    auto outcome = remember_range(*s, 10, 1);
    damaged = outcome.locations[0];
    // A checkpoint keeps the damaged record's group out of the replay, so it
    // reaches the index and only the record pass meets the damage.
    ASSERT_TRUE(store::write_store_checkpoint(dir.path(), engine::StoreTestPeer(*s).writer(), engine::StoreTestPeer(*s).key_index(), store::FileSystem::real()).ok());
  }
  // Done after the scope above has closed the store, and before either open, so both the normal
  // and the legacy path read the same damaged bytes.
  damage_record(dir.path(), damaged);
  for (const char* legacy : {"0", "1"}) {
    ScopedEnv env("TAVELQUORN_OPEN_LEGACY", legacy);
    auto s = open_or_die(dir.path());
    ASSERT_TRUE(s);
    // An assertion that stops the test, because the next line reads element 0 and an empty list
    // would make that undefined.
    ASSERT_EQ(engine::StoreTestPeer(*s).unreadable_live_records().size(), 1u) << legacy;
    EXPECT_EQ(engine::StoreTestPeer(*s).unreadable_live_records()[0], (RecordPlace{damaged.segment_id, damaged.offset}));
    auto reasons = s->properties().degraded_reasons();
    ASSERT_EQ(reasons.size(), 1u);
    // The whole text is pinned, with the segment and offset taken from the commit's outcome, so a
    // change of wording has to be made here as well.
    EXPECT_EQ(reasons[0], "1 indexed record(s) failed their CRC, magic byte or length check at open (first at segment " +
                              std::to_string(damaged.segment_id) + " offset " + std::to_string(damaged.offset) +
                              "); the index names them (live memories, or forgotten records kept for the retention "
                              "window) but their bytes are damaged, so those memories are not searchable. Restore "
                              "from a backup or save them again.");
    EXPECT_FALSE(engine::StoreTestPeer(*s).derived().filter_index->contains(key_n(10)));
    EXPECT_TRUE(engine::StoreTestPeer(*s).derived().filter_index->contains(key_n(1)));
  }
}

// The open's pass cut into pieces for the pool's threads builds, bit for
// bit, what reading one record after another on one thread builds: the same
// sidecar slots with the same vectors or codes, the same full-text index
// down to its term and document numbers, the same filter and group indexes
// (pieces in the same order), the same lists and forgotten-record figures.
// The store mixes memories with and without texts and vectors, connector
// pieces over the cap, tags, flags, groups, partitions, tombstones, a record
// of another kind and a damaged record, in exact and approximate mode.
TEST(StoreOpenTest, ParallelPassBuildsWhatOneThreadBuilds) {
  TempDir dir;
  store::MemberLocation damaged;
  // Kept outside the scope because the builds below run on the folder after the store is closed
  // and need its key index.
  std::optional<store::KeyIndex> index;
  {
    auto s = open_or_die(dir.path());
    ASSERT_TRUE(s);
    // Six groups of 500 memories each, starting at 1, 501, 1001, 1501, 2001 and 2501, which
    // together cover keys 1 to 3000.
    for (uint64_t first = 1; first <= 3000; first += 500) {
      store::GroupBuilder group;
      for (uint64_t n = first; n < first + 500; ++n) {
        MemoryDraft m = plain_memory(n);
        // The run of x and the w number repeat across memories, so the same terms turn up in texts
        // that different pieces read, and merging the pieces' term lists is put to the test.
        m.text += " shared words " + std::string(n % 5, 'x') + " w" + std::to_string(n % 113);
        if (n % 11 == 0) m.tags = {"role:user", "t" + std::to_string(n % 3)};
        // Comes after the line above and replaces its tags: 143 is a multiple of both 11 and 13
        // and ends up without the user role.
        if (n % 13 == 0) m.tags = {"t" + std::to_string(n % 4)};
        if (n % 17 == 0) m.provenance = ChunkProvenance{"c" + std::to_string(n % 2), "f" + std::to_string(n)};
        // 170 is a multiple of 17, so each memory made too long here already has a provenance from
        // the line above and counts as a connector piece over the cap.
        if (n % 170 == 0) m.text += std::string(6001, 'y');
        if (n % 19 == 0) m.injection_flagged = true;
        // Pairs neighbouring multiples of 23 in one group: 46 gives 46 - 0 + 1 = 47 with number 0,
        // and 69 gives 69 - 23 + 1 = 47 with number 1. The two lie 23 records apart, so a small
        // piece size puts them in different pieces.
        if (n % 23 == 0) m.group = MemoryGroupRef{key_n(n - n % 46 + 1), static_cast<uint32_t>(n % 2)};
        if (n % 29 == 0) m.with_text = false;
        // Multiples of 899, which is 29 times 31, have neither a text nor a vector.
        if (n % 31 == 0) m.embedding.reset();
        if (n % 601 == 0) m.embedding = std::vector<float>(testing::kWidth + 1, 0.5f);  // another width
        // The partition keys are numbered from 900000, well clear of the memories' own keys, so
        // the two cannot collide.
        if (n % 41 == 0) m.partition = key_n(900000 + n % 3);
        if (n % 43 == 0) m.pending = true;
        group.add(store::record_type::kMemory, key_n(n), memory_body(m));
      }
      // Forgets six memories per group: for the first group the keys 2, 99, 196, 293, 390 and 487.
      // Each tombstone comes after its memory in the same group, and each carries a different
      // time, so a lost or doubled one would show in the figures.
      for (uint64_t n = first; n < first + 500; n += 97)
        group.add(store::record_type::kMemory, key_n(n + 1), testing::tombstone_body(1700000000000ull + n));
      ASSERT_TRUE(StoreTestPeer(*s).commit(std::move(group)).ok());
    }
    // Key 5000 lies outside the range above and is committed on its own, so damaging it leaves the
    // other 3000 keys readable.
    damaged = remember_range(*s, 5000, 1).locations[0];
    ASSERT_TRUE(s->partitions().create("elsewhere").ok());
    // Written last, so the checkpoint covers the record damaged later as well as the partition's
    // record.
    ASSERT_TRUE(store::write_store_checkpoint(dir.path(), engine::StoreTestPeer(*s).writer(), engine::StoreTestPeer(*s).key_index(), store::FileSystem::real()).ok());
    index.emplace(engine::StoreTestPeer(*s).key_index());
  }
  damage_record(dir.path(), damaged);

  std::vector<std::vector<float>> training;
  for (uint64_t n = 1; n <= 400; ++n) training.push_back(testing::vector_for(n));
  auto trained = vector::Codebook::train(training, testing::test_model_id(), testing::kWidth, 4, 16, 1);
  ASSERT_TRUE(trained.ok());
  // Shared and const, so all builds in approximate mode use one codebook and none of them can
  // alter it for the next.
  const auto codebook = std::make_shared<const vector::Codebook>(std::move(*trained));

  // One build together with the forgotten-record figures that go with it. The figures live in the
  // key index, which all builds share, so they are copied out here to be compared later.
  struct Built {
    OpenIndexBuild build;
    std::vector<std::optional<store::ForgottenSegmentStats>> stats;
  };
  const auto build_with = [&](std::shared_ptr<const vector::Codebook> cb, workers::WorkerPool& pool, size_t per_piece,
                              std::optional<size_t> text_lanes) -> std::optional<Built> {
    auto built = build_indexes_at_open(dir.path(), *index, std::move(cb), store::DictionarySet{},
                                       store::FileSystem::real(), pool, false, per_piece, text_lanes);
    // The message after the check is evaluated only when the check fails, so the error is not
    // asked of a successful result.
    EXPECT_TRUE(built.ok()) << built.error().to_string();
    if (!built.ok()) return std::nullopt;
    Built out{std::move(*built), {}};
    // Read right after the build, before another build works on the same index. A segment without
    // figures gives an empty entry, so the two lists also compare which segments have any.
    for (uint64_t segment = 0; segment < 4; ++segment) out.stats.push_back(index->segment_stats()->get(segment));
    return out;
  };
  // Compares field by field so that a failure names the part that differs. A failed assertion in
  // here returns from the lambda only; the caller goes on with its next run.
  const auto expect_same = [](const Built& one, const Built& many) {
    const vector::Sidecar& a = one.build.sidecar;
    const vector::Sidecar& b = many.build.sidecar;
    // The order of the keys counts as well as their set. Once it agrees, a slot number means the
    // same memory in both sidecars and the loop below can walk them together.
    ASSERT_EQ(a.keys(), b.keys());
    for (uint32_t slot = 0; slot < a.size(); ++slot) {
      EXPECT_EQ(a.code_at(slot), b.code_at(slot)) << slot;
      const std::vector<float> va = a.vector_at(slot), vb = b.vector_at(slot);
      ASSERT_EQ(va.size(), vb.size());
      // Compares bit patterns because float equality is too loose and too strict at once: it takes
      // 0.0 and -0.0 as equal, and a NaN as unequal to itself.
      for (size_t i = 0; i < va.size(); ++i) EXPECT_EQ(std::bit_cast<uint32_t>(va[i]), std::bit_cast<uint32_t>(vb[i]));
    }
    EXPECT_TRUE(one.build.fts == many.build.fts);
    EXPECT_TRUE(one.build.filter_index == many.build.filter_index);
    EXPECT_EQ(one.build.group_index.groups(), many.build.group_index.groups());
    EXPECT_EQ(one.build.degraded_records, many.build.degraded_records);
    EXPECT_EQ(one.build.unreadable_objects, many.build.unreadable_objects);
    EXPECT_EQ(one.build.unreadable_others, many.build.unreadable_others);
    EXPECT_EQ(one.build.user_role_keys, many.build.user_role_keys);
    EXPECT_EQ(one.build.chunk_keys, many.build.chunk_keys);
    EXPECT_EQ(one.build.injection_keys, many.build.injection_keys);
    EXPECT_EQ(one.build.text_keys, many.build.text_keys);
    // The listing counted piece by piece and its keys, and the text keys,
    // sorted on the pool: as made from the whole indexes on one thread.
    for (const Built* built : {&one, &many}) {
      // Checked on both builds and not just between them, so a listing that went wrong the same
      // way in each would still be caught.
      EXPECT_TRUE(built->build.listing == ListingIndex::build(built->build.filter_index));
      EXPECT_TRUE(built->build.ordered_text_keys == OrderedKeys::of(built->build.text_keys));
    }
    EXPECT_EQ(one.build.oversized_chunk_count, many.build.oversized_chunk_count);
    EXPECT_EQ(one.stats, many.stats);
  };

  workers::WorkerPool one_thread(0, 1), several(5, 1);
  // The null pointer selects exact mode. It is spelled with its full type because both elements of
  // the braced list must have the same type for the loop to compile.
  for (const auto& cb : {std::shared_ptr<const vector::Codebook>(), codebook}) {
    SCOPED_TRACE(cb ? "with a codebook" : "exact");
    // One record at a time on one thread, and the texts appended batch
    // after batch by one thread: the pass as a plain loop.
    std::optional<Built> serial = build_with(cb, one_thread, 1, 0);
    ASSERT_TRUE(serial);
    // This check and the three below prove that the data exercises what is compared; without them,
    // two empty builds would pass as equal.
    EXPECT_EQ(serial->build.degraded_records, (std::vector<RecordPlace>{{damaged.segment_id, damaged.offset}}));
    // Of the 3000 memories 96 have no vector, 36 are forgotten and 4 have another width, so at
    // least 2864 are left and the bound has room to spare.
    EXPECT_GT(serial->build.sidecar.size(), 2500u);
    // Seventeen multiples of 170 lie up to 3000, and 2890 is also forgotten (2501 + 388 + 1),
    // which leaves sixteen live pieces over the cap.
    EXPECT_GT(serial->build.oversized_chunk_count, 0u);
    EXPECT_TRUE(std::any_of(serial->stats.begin(), serial->stats.end(), [](const auto& s) { return s.has_value(); }));
    // Pieces of every size, and the texts' terms split among lanes.
    const struct {
      size_t per_piece;
      std::optional<size_t> text_lanes;
    } runs[] = {{7, 3}, {256, std::nullopt}, {kOpenEntriesPerPiece, 1}, {kOpenEntriesPerPiece, 16}};
    for (const auto& run : runs) {
      // The 99 is only a label in the failure message for a run that gives no lane count; the
      // build itself gets the empty value.
      SCOPED_TRACE(::testing::Message() << run.per_piece << " per piece, " << run.text_lanes.value_or(99) << " lanes");
      std::optional<Built> parallel = build_with(cb, several, run.per_piece, run.text_lanes);
      ASSERT_TRUE(parallel);
      expect_same(*serial, *parallel);
    }
  }
}

TEST(StoreOpenTest, MissingDictionaryStopsTheOpen) {
  TempDir dir;
  {
    auto s = open_or_die(dir.path());
    ASSERT_TRUE(s);
    // A memory whose text is compressed with dictionary 7, which the store
    // has no record of.
    store::DataBody body = memory_body(plain_memory(1));
    body.header.dict_id = 7;
    // Replaces the memory's first section. The commit accepts the body as it is, so the unknown
    // dictionary comes to light only when the next open has to read the text.
    body.sections[0] = store::Section{kind_byte(SectionKind::DictCompressed), {7, 0, 0, 1, 2, 3}};
    store::GroupBuilder group;
    group.add(store::record_type::kMemory, key_n(1), body);
    ASSERT_TRUE(StoreTestPeer(*s).commit(std::move(group)).ok());
  }
  // Calls the open directly, not through the helper, because the error itself is what the test
  // examines.
  auto opened = open_store(dir.path(), fixed_embedder(), default_environment());
  ASSERT_FALSE(opened.ok());
  EXPECT_TRUE(opened.error().is(EngineError::Kind::DictionaryUnavailable)) << opened.error().to_string();
  // The lock was given back.
  EXPECT_FALSE(store::is_store_locked(dir.path(), store::FileSystem::real()));
}

TEST(StoreOpenTest, FolderLevelRefusals) {
  TempDir dir;
  { auto s = open_or_die(dir.path()); ASSERT_TRUE(s); remember_range(*s, 1, 2); }

  // Another embedding model: the first segment is named.
  auto other = open_store(dir.path(), fixed_embedder(testing::kWidth, testing::test_model_id(0x10)), default_environment());
  ASSERT_FALSE(other.ok());
  EXPECT_TRUE(other.error().is(EngineError::Kind::SegmentHeaderMismatch));
  // The ids are sixteen bytes counting up from the helper's argument: a0 to af for the model that
  // wrote the store, 10 to 1f for the one given now. Both have 8 dimensions, so the id alone
  // causes the refusal.
  EXPECT_EQ(other.error().message(),
            "segment 1 was written with another embedding model (id a0a1a2a3a4a5a6a7a8a9aaabacadaeaf, 8 dimensions) "
            "than the one this store was opened with (id 101112131415161718191a1b1c1d1e1f, 8 dimensions). The model "
            "path may point at the wrong file: open the store with the model file it was written with; or, to move "
            "every memory to the model now given, re-embed it with `tavelquorn_reembed <this store's directory>`");
  // The model the store was written with, read from its segments alone.
  auto written = written_embedding_model(dir.path(), store::FileSystem::real());
  // Works without an embedder, from the folder alone, and the lock check below shows that neither
  // this call nor the refused open left the folder locked.
  ASSERT_TRUE(written.ok() && written->has_value());
  EXPECT_EQ((*written)->id, testing::test_model_id(0xa0));
  EXPECT_EQ((*written)->width, testing::kWidth);
  EXPECT_FALSE(store::is_store_locked(dir.path(), store::FileSystem::real()));

  // A segment file shorter than a header does not stop the open.
  store::testing::write_bytes(store::segment_file_path(dir.path(), 90), {1, 2, 3});
  { auto s = open_or_die(dir.path()); EXPECT_TRUE(s); }

  // A header naming another id than its file name.
  auto header_bytes = store::testing::file_bytes(store::segment_file_path(dir.path(), 1));
  // Cuts the copy down to the header, which is valid in itself but says segment 1 while the file
  // is named 95. The three-byte file above is too short to hold a header and is tolerated; a full
  // header that contradicts its name is not.
  header_bytes.resize(store::kSegmentHeaderBytes);
  store::testing::write_bytes(store::segment_file_path(dir.path(), 95), header_bytes);
  auto bad = open_store(dir.path(), fixed_embedder(), default_environment());
  ASSERT_FALSE(bad.ok());
  EXPECT_TRUE(bad.error().is(EngineError::Kind::RecoveryRequired));
  EXPECT_NE(bad.error().message().find("has segment 95 whose header is present but fails to decode"),
            std::string::npos);
}

TEST(StoreOpenTest, SecondOpenIsRefusedWhileTheFirstHoldsTheLock) {
  TempDir dir;
  auto s = open_or_die(dir.path());
  ASSERT_TRUE(s);
  auto again = open_store(dir.path(), fixed_embedder(), default_environment());
  ASSERT_FALSE(again.ok());
  EXPECT_TRUE(again.error().is(EngineError::Kind::StoreLocked));
  // Destroying the store is what releases the lock, so the open on the next line succeeds in the
  // same process.
  s.reset();
  EXPECT_TRUE(open_or_die(dir.path()));
}

TEST(StoreOpenTest, CloudSyncedFolderIsRefusedBeforeTheLockFileExists) {
  TempDir home;
  const fs::path store_dir = home.path() / "OneDrive - Contoso" / "tq";
  // The folder is created beforehand, so the missing lock files checked below come from the early
  // refusal and not from a missing folder.
  fs::create_directories(store_dir);
  // The open judges the folder by its place below the home directory, so HOME has to point at the
  // temporary one before the call.
  ScopedEnv env("HOME", home.path().c_str());
  auto opened = open_store(store_dir, fixed_embedder(), default_environment());
  ASSERT_FALSE(opened.ok());
  EXPECT_TRUE(opened.error().is(EngineError::Kind::CloudSyncedDataDir));
  EXPECT_FALSE(fs::exists(store_dir / store::kLockInfoFileName));
  EXPECT_FALSE(fs::exists(store_dir / store::kLockFileName));

  struct Case {
    const char* below_home;
    bool synced;
  };
  // Only the first folder below home decides: Dropbox/x is synced, Documents/Dropbox is not.
  // Dropbox must match as a whole name, so DropboxOld is not synced, while OneDrive also matches
  // as the beginning of a longer name.
  const Case cases[] = {
      {"Dropbox/x", true},       {"OneDrive/a/b", true}, {"Google Drive", true}, {"iCloudDrive/s", true},
      {"OneDriveBusiness", true}, {"Documents/Dropbox", false}, {"DropboxOld/x", false}, {"data", false},
  };
  for (const Case& c : cases)
    EXPECT_EQ(cloud_sync_folder_of(home.path() / c.below_home, home.path()), c.synced) << c.below_home;
  // With no home directory known there is nothing to measure the path against, and the answer is
  // no.
  EXPECT_FALSE(cloud_sync_folder_of(home.path() / "Dropbox", std::nullopt));
}

TEST(StoreOpenTest, SuccessfulOpenRemovesTheLastStartFailure) {
  TempDir dir;
  // Planted before the store exists, so the open has to create a store in a folder that already
  // holds this file, and then remove it.
  store::testing::write_bytes(dir.path() / kLastStartFailureFileName, {'{', '}'});
  auto s = open_or_die(dir.path());
  ASSERT_TRUE(s);
  EXPECT_FALSE(fs::exists(dir.path() / kLastStartFailureFileName));
}

TEST(StoreOpenTest, BytesSinceCheckpointFollowTheCheckpointPosition) {
  TempDir dir;
  auto header_for = [&](uint64_t id, store::SegmentKind kind) {
    store::SegmentHeader h;
    h.segment_id = id;
    h.kind = kind;
    auto bytes = h.encode();
    return std::vector<uint8_t>(bytes.begin(), bytes.end());
  };
  auto write_segment = [&](uint64_t id, size_t size, store::SegmentKind kind = store::SegmentKind::kForeground) {
    auto bytes = header_for(id, kind);
    // Pads with zeros up to the wanted file size. The size includes the header, so 141 leaves 100
    // bytes after a header of 41.
    bytes.resize(size, 0);
    store::testing::write_bytes(store::segment_file_path(dir.path(), id), bytes);
  };
  write_segment(4, 2000);
  write_segment(5, 3000);
  write_segment(6, 141);
  write_segment(7, 500, store::SegmentKind::kCompactionOutput);
  // Segment 4 lies before the checkpoint and adds 0, segment 5 adds 3000 - 1000 = 2000, and
  // segment 6 adds 141 - 41 = 100. Segment 7 is compaction output and does not count, so the sum
  // is 2100.
  EXPECT_EQ(bytes_since_checkpoint(dir.path(), store::LogPosition{5, 1000}, store::FileSystem::real()), 0u + 2000 + 100);
  // Without a checkpoint every Foreground byte after its header counts.
  EXPECT_EQ(bytes_since_checkpoint(dir.path(), std::nullopt, store::FileSystem::real()), (2000u - 41) + (3000 - 41) + (141 - 41));
  // A folder that does not exist counts as 0 bytes and is not an error.
  EXPECT_EQ(bytes_since_checkpoint(dir.path() / "missing", std::nullopt, store::FileSystem::real()), 0u);
}

TEST(StoreOpenTest, StoreCountsBytesWrittenSinceTheLastCheckpoint) {
  TempDir dir;
  {
    auto s = open_or_die(dir.path());
    ASSERT_TRUE(s);
    EXPECT_EQ(engine::StoreTestPeer(*s).bytes_since_checkpoint(), 0u);
    remember_range(*s, 1, 4);
    const uint64_t written = engine::StoreTestPeer(*s).bytes_since_checkpoint();
    EXPECT_GT(written, 0u);
    // Resets the running count only. No checkpoint file is written here, which is why the reopened
    // store below starts above zero again.
    StoreTestPeer(*s).checkpoint_written();
    EXPECT_EQ(engine::StoreTestPeer(*s).bytes_since_checkpoint(), 0u);
  }
  // No checkpoint file: the reopened store counts every byte of the log.
  auto s = open_or_die(dir.path());
  ASSERT_TRUE(s);
  EXPECT_GT(engine::StoreTestPeer(*s).bytes_since_checkpoint(), 0u);
}

TEST(StoreOpenTest, SettingsAreReadAtEveryOpen) {
  TempDir dir;
  {
    // The variables are set before the open and restored at the end of this scope, so the second
    // open below sees them as they were and goes back to the defaults.
    ScopedEnv a("TAVELQUORN_DATE_SLOT", " 0 ");
    ScopedEnv b("TAVELQUORN_USER_BONUS", "0.5");
    ScopedEnv c("TAVELQUORN_SELECTIVE_RECALL_MAX_KEYS", " 200 ");
    ScopedEnv d("TAVELQUORN_GROUP_INDEX", "0");
    ScopedEnv e("TAVELQUORN_BENCH_DETERMINISTIC_KEY_SEED", "42");
    auto s = open_or_die(dir.path());
    ASSERT_TRUE(s);
    EXPECT_FALSE(engine::StoreTestPeer(*s).recall_settings().date_slot);
    EXPECT_EQ(engine::StoreTestPeer(*s).recall_settings().ranking.user_bonus, 0.5f);
    EXPECT_EQ(engine::StoreTestPeer(*s).recall_settings().selective_recall_max_keys, 200u);
    EXPECT_FALSE(StoreTestPeer(*s).group_index_enabled());
    ASSERT_TRUE(StoreTestPeer(*s).key_generator().seeded);
    // Compares the first number drawn, so nothing may have drawn from the store's generator since
    // the open. The call itself uses that number up.
    EXPECT_EQ((*StoreTestPeer(*s).key_generator().seeded)(), std::mt19937_64(42)());
    // This setting and the next have no variable in this test and must keep their defaults beside
    // the changed ones.
    EXPECT_EQ(engine::StoreTestPeer(*s).recall_settings().ranking.condensed_chars, 1800u);
    EXPECT_EQ(engine::StoreTestPeer(*s).recall_settings().ranking.rerank_depth, 0u);
  }
  auto s = open_or_die(dir.path());
  ASSERT_TRUE(s);
  EXPECT_TRUE(engine::StoreTestPeer(*s).recall_settings().date_slot);
  EXPECT_EQ(engine::StoreTestPeer(*s).recall_settings().ranking.user_bonus, 0.012f);
  EXPECT_EQ(engine::StoreTestPeer(*s).recall_settings().selective_recall_max_keys, 5000u);
  EXPECT_TRUE(StoreTestPeer(*s).group_index_enabled());
  EXPECT_FALSE(StoreTestPeer(*s).key_generator().seeded);
}

// Each store runs with the environment it was opened with, so one process
// holds two stores of different settings and clocks side by side.
TEST(StoreOpenTest, TwoStoresRunWithTheirOwnEnvironments) {
  TempDir first_dir, second_dir;
  StoreEnvironment plain = default_environment();
  // Replaces whatever the process environment put into the settings, so the expected defaults hold
  // wherever the test runs. The second environment is copied after this and starts from the same
  // values.
  plain.settings = StoreSettings{};
  StoreEnvironment changed = plain;
  changed.settings.date_slot = false;
  changed.settings.group_index = false;
  changed.settings.exclusive_lock = true;
  constexpr uint64_t kFixedMs = 1800000000000;
  changed.clock = [] { return kFixedMs; };
  auto first = open_or_die(first_dir.path(), fixed_embedder(), plain);
  auto second = open_or_die(second_dir.path(), fixed_embedder(), changed);
  ASSERT_TRUE(first && second);
  EXPECT_TRUE(StoreTestPeer(*first).recall_settings().date_slot);
  EXPECT_FALSE(StoreTestPeer(*second).recall_settings().date_slot);
  EXPECT_TRUE(StoreTestPeer(*first).group_index_enabled());
  EXPECT_FALSE(StoreTestPeer(*second).group_index_enabled());
  // The key's time comes from the store's own clock, so the fixed clock shows in the second store
  // and not in the first.
  EXPECT_EQ(second->next_key().unix_ms(), kFixedMs);
  EXPECT_NE(first->next_key().unix_ms(), kFixedMs);
  // The shared store takes its lock mode from its store's settings.
  EXPECT_FALSE(SharedStore(std::move(first)).exclusive_mode());
  // Both stores are moved into their shared stores here, so the checks that go through the store
  // pointers have to come before.
  EXPECT_TRUE(SharedStore(std::move(second)).exclusive_mode());
}

TEST(StoreOpenTest, ForgottenRecordsAreClassifiedPerSegment) {
  TempDir dir;
  store::CommitOutcome forgotten;
  {
    auto s = open_or_die(dir.path());
    ASSERT_TRUE(s);
    remember_range(*s, 1, 3);
    store::GroupBuilder group;
    // A tombstone that keeps its content, and a stub that keeps only its
    // provenance.
    store::DataBody kept = memory_body(plain_memory(1));
    // Marks the body as deleted but leaves its sections in place, so the record still carries the
    // memory's content.
    kept.header.deleted = true;
    kept.header.deleted_at = 1700000005000ull;
    group.add(store::record_type::kMemory, key_n(1), kept);
    store::DataBody stub = testing::tombstone_body(1700000009000ull);
    group.add(store::record_type::kMemory, key_n(2), stub);
    forgotten = StoreTestPeer(*s).commit(std::move(group)).value();
  }
  auto s = open_or_die(dir.path());
  ASSERT_TRUE(s);
  auto stats = engine::StoreTestPeer(*s).key_index().segment_stats()->get(forgotten.locations[0].segment_id);
  ASSERT_TRUE(stats);
  // Both forgotten records are counted, the one that kept its content and the stub, though their
  // bytes are reported apart.
  EXPECT_EQ(stats->records, 2u);
  EXPECT_GT(stats->forgotten_bytes, 0u);
  EXPECT_GT(stats->stub_bytes, 0u);
  const auto& memory = stats->deleted_at[static_cast<size_t>(store::RecordOrigin::kMemory)];
  // Oldest and newest are both the time of the record with content. The stub's later time,
  // 1700000009000, does not move newest, so stubs stay out of this range.
  EXPECT_EQ(memory.oldest, 1700000005000ull);
  EXPECT_EQ(memory.newest, 1700000005000ull);
}

}  // namespace
}  // namespace tq::engine
