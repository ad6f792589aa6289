// The re-embedding steps on a store of plain records: every kind of entry
// (re-embedded, carried forward, tombstone, eviction marker) written again,
// the progress lines after each fiftieth entry and the last, and the check
// of the written store, which refuses a text that changed on the way.
#include <gtest/gtest.h>

#include <algorithm>

#include "engine/engine_test_util.h"
#include "engine/store_test_peer.h"
#include "maintenance/reembed_entries.h"
#include "maintenance/reembed_write.h"
#include "vector/fp16_section.h"

namespace tq::maintenance {
namespace {

namespace fs = std::filesystem;
using engine::testing::key_n;

// The new model of these tests: a vector from the text's length.
class LengthEmbedder : public engine::testing::FixedEmbedder {
 public:
  LengthEmbedder() : FixedEmbedder(engine::testing::kWidth, engine::testing::test_model_id(0xB0)) {}
  // The vector depends on the text's length alone, so a test can work out the expected vector from
  // the text, while two texts of equal length get the same one.
  EngineResult<std::vector<float>> embed_document(std::string_view text) const override {
    return engine::testing::vector_for(text.size());
  }
};

class ReembedSteps : public ::testing::Test {
 protected:
  // The store handle is local, so it is gone before the test body reads the folder. The keys must
  // stay distinct: 1 to 120 are ordinary memories, and 200 to 202 cover the other three kinds of
  // entry.
  void SetUp() override {
    auto store = engine::testing::open_or_die(source_);
    ASSERT_NE(store, nullptr);
    for (uint64_t n = 1; n <= 120; ++n) engine::testing::remember_range(*store, n, 1);
    engine::testing::MemoryDraft plain = engine::testing::plain_memory(200);
    // With no embedding in the draft and the header marked ineligible, this memory has nothing to
    // re-embed; it is the one entry counted as carried forward.
    plain.embedding.reset();
    store::DataBody no_vector = engine::testing::memory_body(plain);
    no_vector.header.vector_eligible = false;
    // These three records go in as one group so that the test can check that they still share one
    // lsn after the migration.
    store::GroupBuilder group;
    group.add(store::record_type::kMemory, key_n(200), no_vector);
    group.add(store::record_type::kMemory, key_n(201), engine::testing::tombstone_body());
    group.add(store::record_type::kEvict, key_n(202), store::EvictBody{});
    ASSERT_TRUE(engine::StoreTestPeer(*store).commit(std::move(group)).ok());
  }

  // The folder is declared first because the two paths below are initialised from it, and members
  // are built in declaration order.
  store::testing::TempDir dir_;
  fs::path source_ = dir_.path() / "store";
  fs::path migration_ = dir_.path() / "store.migrating";
  engine::SharedEmbedder embedder_ = std::make_shared<LengthEmbedder>();
};

// The steps run in order on one folder: read the source, write the new store, verify it, open it
// to look at single records, then verify twice more with wrong expectations.
TEST_F(ReembedSteps, EveryKindOfEntryIsWrittenAgainAndChecked) {
  auto read = read_source_entries(source_, store::FileSystem::real());
  ASSERT_TRUE(read.ok()) << read.error().message;
  // 120 memories, the one without a vector, the tombstone and the eviction marker make 123
  // entries; the last two are not live, which leaves 121.
  ASSERT_EQ(read->entries.size(), 123u);
  EXPECT_EQ(read->index_live_count, 121u);

  std::vector<uint64_t> progress_at;
  WriteProgress progress;
  progress.entries_written = [&](uint64_t written, uint64_t total, std::chrono::nanoseconds) {
    EXPECT_EQ(total, 123u);
    progress_at.push_back(written);
  };
  auto counts = migrate_entries(migration_, read->entries, *embedder_, progress, store::FileSystem::real());
  ASSERT_TRUE(counts.ok()) << counts.error().message;
  EXPECT_EQ(counts->reembedded, 120u);
  EXPECT_EQ(counts->carried_forward, 1u);
  EXPECT_EQ(counts->tombstones, 1u);
  EXPECT_EQ(counts->evicted, 1u);
  // The last group holds the last three entries, so 123 follows 100.
  EXPECT_EQ(progress_at, (std::vector<uint64_t>{50, 100, 123}));

  ASSERT_TRUE(verify_migrated_store(migration_, embedder_, read->entries, 121).ok());
  auto migrated = engine::testing::open_or_die(migration_, embedder_);
  ASSERT_NE(migrated, nullptr);
  const store::KeyIndex& index = engine::StoreTestPeer(*migrated).key_index();
  EXPECT_EQ(index.get(key_n(202))->record_type, store::record_type::kEvict);
  EXPECT_TRUE(index.get(key_n(201))->deleted);
  auto carried = migrated->read_record(*index.get(key_n(200)));
  ASSERT_TRUE(carried.ok());
  // The expected sections are rebuilt from the same draft that SetUp used, so an embedding section
  // added on the way would make this fail.
  EXPECT_EQ(store::as_data(carried->body)->sections, engine::testing::memory_body([] {
              engine::testing::MemoryDraft plain = engine::testing::plain_memory(200);
              plain.embedding.reset();
              return plain;
            }()).sections);
  // The new vector is the new model's, and the only one, last.
  auto reembedded = migrated->read_record(*index.get(key_n(7)));
  ASSERT_TRUE(reembedded.ok());
  const std::vector<store::Section>& sections = store::as_data(reembedded->body)->sections;
  const std::string text = engine::testing::plain_memory(7).text;
  // The expected floats go through the same fp16 conversion before the sections are compared.
  EXPECT_EQ(sections.back(), (store::Section{store::kind_byte(store::SectionKind::Embedding),
                                             vector::fp16_section_from_f32(engine::testing::vector_for(text.size()))}));
  // Checking the last section alone would miss an old vector left in front of it, so embedding
  // sections are counted too.
  EXPECT_EQ(std::count_if(sections.begin(), sections.end(),
                          [](const store::Section& s) { return s.kind == store::kind_byte(store::SectionKind::Embedding); }),
            1);
  EXPECT_EQ(index.get(key_n(200))->lsn, index.get(key_n(202))->lsn) << "one source group, one new group";
  // The test lets go of the migrated store before the folder is verified again; index was taken
  // from that store and must not be used below this line.
  migrated.reset();

  // The expected text is altered in a copy, not in the store, so the migrated folder stays good
  // for the check that follows. The count passed is still the right 121, which leaves the text as
  // the only difference.
  std::vector<MigrationEntry> changed = read->entries;
  for (MigrationEntry& entry : changed)
    if (entry.key == key_n(7)) entry.text += " (changed)";
  auto refused = verify_migrated_store(migration_, embedder_, changed, 121);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().message, "verification failed: a migrated key's text doesn't match the original; the "
                                     "migrated directory has been left at " +
                                         migration_.string() + " for inspection, nothing was swapped");
  // Here the entries are the true ones and only the expected count is off by one, 122 against 121.
  auto short_count = verify_migrated_store(migration_, embedder_, read->entries, 122);
  ASSERT_FALSE(short_count.ok());
  EXPECT_EQ(short_count.error().message, "verification failed: migrated store has live_count=121, expected 122 ; the "
                                         "migrated directory has been left at " +
                                             migration_.string() + " for inspection, nothing was swapped");
}

}  // namespace
}  // namespace tq::maintenance
