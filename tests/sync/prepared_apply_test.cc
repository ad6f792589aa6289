// Pulled creates applied with their indexing prepared ahead: a store that
// applied the operations through a pull (words and vectors worked out on
// the pool before each hold) ends exactly as one that applied them one by
// one with nothing prepared, its full-text index, vector index, search
// answers and files alike; and indexing prepared from anything but what a
// create commits (another text, other vector bytes, the other
// normalisation, another model) is never taken.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "crypto/base64url.h"
#include "engine/store_test_peer.h"
#include "engine/sync_store_access.h"
#include "sync/apply_ops.h"
#include "sync/round_steps.h"
#include "sync/sync_pair.h"

namespace tq::sync {
namespace {

using engine::testing::MemoryDraft;
using engine::testing::plain_memory;
using records::SyncOp;
using testing::key_n;

constexpr const char* kPreparedAccount = "01JACCOUNT0000000000000000";

const engine::PreparedIndexing::PieceRunner kOneThread = [](size_t n, const std::function<void(size_t)>& task) {
  for (size_t i = 0; i < n; ++i) task(i);
};

// Every file of a closed store folder by its name, with its bytes: the
// lock's notes left out, and a segment's header, which holds the time it
// was made.
std::map<std::string, std::string> files_of(const std::filesystem::path& dir) {
  constexpr size_t kSegmentHeaderBytes = 41;
  std::map<std::string, std::string> out;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(dir)) {
    const std::string name = std::filesystem::relative(entry.path(), dir).string();
    if (!entry.is_regular_file() || name.starts_with(".tavelquorn.lock")) continue;
    std::ifstream in(entry.path(), std::ios::binary);
    std::ostringstream bytes;
    bytes << in.rdbuf();
    std::string content = bytes.str();
    if (name.ends_with(".tqseg")) content.erase(0, std::min(content.size(), kSegmentHeaderBytes));
    out[name] = std::move(content);
  }
  return out;
}

// The names of the files that differ between the two folders.
std::vector<std::string> differing_files(const std::filesystem::path& a, const std::filesystem::path& b) {
  const auto in_a = files_of(a), in_b = files_of(b);
  std::vector<std::string> names;
  for (const auto& [name, bytes] : in_a)
    if (!in_b.contains(name) || in_b.at(name) != bytes) names.push_back(name);
  for (const auto& [name, bytes] : in_b)
    if (!in_a.contains(name)) names.push_back(name);
  return names;
}

class PreparedApply : public testing::SyncPair {
 protected:
  void SetUp() override {
    SyncPair::SetUp();
    // Two targets made alike, one to apply with prepared indexing.
    for (const testing::TempDir* dir : {&prepared_dir_, &plain_dir_}) {
      auto fresh = new_sync_state(dir->path(), store::FileSystem::real(), clock_.clock());
      ASSERT_TRUE(fresh.ok()) << fresh.error().to_string();
    }
    prepared_ = open(prepared_dir_.path());
    plain_ = open(plain_dir_.path());
    account_.folder = account_dir_.path();
    account_.state.account_id = kPreparedAccount;
    // Texts with repeated, stemmed and stop words, one without a word, one
    // without a text; two partitions; one memory forgotten.
    here().partition(90, "kitchen");
    for (uint64_t n = 1; n <= 40; ++n) {
      MemoryDraft draft = plain_memory(n);
      if (n % 5 == 0) draft.text = "the kettles and the kettle of the " + draft.text + " kettles";
      if (n == 7) draft.text = "\xE2\x80\x94 -- !!";
      if (n == 8) draft.with_text = false;
      if (n % 3 == 0) draft.tags = {"home", "n" + std::to_string(n)};
      here().memory(n, draft);
    }
    here().forget(11, 1'700'000'000'000);
    ops_ = here().base();
  }

  // Applies every operation one by one to the store, with the prepared
  // indexing in force when given.
  static void apply_each(engine::Store& store, const std::vector<SyncOp>& ops,
                         const engine::PreparedIndexing* prepared) {
    std::optional<engine::PreparedIndexingScope> scope;
    if (prepared) scope.emplace(store, *prepared);
    for (const SyncOp& op : ops) {
      auto applied = apply_personal_op(store, op);
      ASSERT_TRUE(applied.ok()) << applied.error().to_string();
    }
  }

  // The two stores answer alike and hold the same indexes; closed, their
  // folders hold the same files.
  void expect_alike(engine::Store& a, engine::Store& b) {
    engine::StoreTestPeer pa(a), pb(b);
    EXPECT_TRUE(pa.fts() == pb.fts());
    for (const char* query : {"kettle", "memory topic3", "home", "number 12"})
      EXPECT_EQ(pa.fts().search(query, false), pb.fts().search(query, false)) << query;
    ASSERT_EQ(pa.sidecar().keys(), pb.sidecar().keys());
    for (uint32_t slot = 0; slot < pa.sidecar().size(); ++slot)
      EXPECT_EQ(pa.sidecar().vector_at(slot), pb.sidecar().vector_at(slot)) << slot;
  }

  account::Account account_;
  testing::TempDir account_dir_, prepared_dir_, plain_dir_;
  std::unique_ptr<engine::Store> prepared_, plain_;
  std::vector<SyncOp> ops_;
};

TEST_F(PreparedApply, APullEndsAsOperationsAppliedOneByOneWithNothingPrepared) {
  PulledEntries pulled;
  for (size_t first = 0, seq = 1; first < ops_.size(); first += 13, ++seq) {
    std::vector<SyncOp> ops(ops_.begin() + static_cast<std::ptrdiff_t>(first),
                            ops_.begin() + static_cast<std::ptrdiff_t>(std::min(ops_.size(), first + 13)));
    crypto::Digest32 hash{};
    hash.fill(static_cast<uint8_t>(seq));
    pulled.entries.push_back(PulledEntry{static_cast<int64_t>(seq), 1, hash, std::move(ops)});
  }
  engine::SharedStore shared(std::move(prepared_), false);
  SyncPosition position;
  position.account_id = kPreparedAccount;
  auto done = apply_pulled_entries(account_, shared, position, pulled);
  ASSERT_TRUE(done.ok()) << done.error().display();
  apply_each(*plain_, ops_, nullptr);
  {
    auto held = shared.blocking_write_as(engine::HolderKind::sync());
    EXPECT_EQ(engine::StoreTestPeer(*held).sidecar().size(), 39u) << "every live memory but the forgotten one";
    expect_alike(*held, *plain_);
  }
}

struct Mismatch {
  const char* name;
  // Changes the operations applied, those the indexing is prepared from,
  // or what it is prepared for.
  std::function<void(std::vector<SyncOp>& applied, std::vector<SyncOp>& prepared_from, CreateIndexing&)> change;
};

class PreparedApplyMismatch : public PreparedApply, public ::testing::WithParamInterface<Mismatch> {};

TEST_P(PreparedApplyMismatch, IndexingPreparedFromAnythingElseIsNotTaken) {
  std::vector<SyncOp> applied = ops_, prepared_from = ops_;
  CreateIndexing with = create_indexing_of(*prepared_);
  GetParam().change(applied, prepared_from, with);
  const engine::PreparedIndexing prepared = prepare_create_indexing(prepared_from, with, kOneThread);
  ASSERT_GT(prepared.size(), 0u);
  apply_each(*prepared_, applied, &prepared);
  apply_each(*plain_, applied, nullptr);
  expect_alike(*prepared_, *plain_);
  prepared_.reset();
  plain_.reset();
  EXPECT_EQ(differing_files(prepared_dir_.path(), plain_dir_.path()), std::vector<std::string>{});
}

SyncOp::Create& prepared_create_of(SyncOp& op) { return std::get<SyncOp::Create>(op.value); }

void for_creates(std::vector<SyncOp>& ops, const std::function<void(SyncOp::Create&, size_t)>& change) {
  size_t n = 0;
  for (SyncOp& op : ops)
    if (std::holds_alternative<SyncOp::Create>(op.value)) change(prepared_create_of(op), n++);
}

const Mismatch kMismatches[] = {
    {"the same operations", [](std::vector<SyncOp>&, std::vector<SyncOp>&, CreateIndexing&) {}},
    {"other texts",
     [](std::vector<SyncOp>&, std::vector<SyncOp>& prepared_from, CreateIndexing&) {
       for_creates(prepared_from, [](SyncOp::Create& c, size_t) { c.text += " kettle"; });
     }},
    {"other vector bytes",
     [](std::vector<SyncOp>&, std::vector<SyncOp>& prepared_from, CreateIndexing&) {
       // Each create carries the next one's vector.
       std::vector<std::string> vectors;
       for_creates(prepared_from, [&](SyncOp::Create& c, size_t) { vectors.push_back(c.embedding); });
       for_creates(prepared_from, [&](SyncOp::Create& c, size_t n) { c.embedding = vectors[(n + 1) % vectors.size()]; });
     }},
    {"the other normalisation",
     [](std::vector<SyncOp>&, std::vector<SyncOp>&, CreateIndexing& with) { with.fts_normalize = !with.fts_normalize; }},
    {"vectors of another model, embedded again here",
     [](std::vector<SyncOp>& applied, std::vector<SyncOp>& prepared_from, CreateIndexing& with) {
       // Prepared as if the carried vectors were kept; the store embeds the
       // texts itself instead.
       for (std::vector<SyncOp>* ops : {&applied, &prepared_from})
         for_creates(*ops, [](SyncOp::Create& c, size_t) { c.model_id = std::string(32, 'e'); });
       with.model_id = std::string(32, 'e');
     }},
};

INSTANTIATE_TEST_SUITE_P(Table, PreparedApplyMismatch, ::testing::ValuesIn(kMismatches),
                         [](const ::testing::TestParamInfo<Mismatch>& info) {
                           std::string name;
                           for (const char c : std::string(info.param.name))
                             if (std::isalnum(static_cast<unsigned char>(c))) name += c;
                           return name;
                         });

}  // namespace
}  // namespace tq::sync
