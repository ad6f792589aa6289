// The coded vectors an open saves for the next one: a store opened from
// them holds the sidecar and answers recall exactly as one whose codes were
// all coded again from the records; a file that is missing, damaged, cut
// short or made by another codebook lends nothing and is replaced; codes of
// records changed since are coded again; and a power cut while the file is
// written leaves a store that opens as before.
#include <gtest/gtest.h>

#include <bit>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "base/crc32c.h"
#include "common/file_contents.h"
#include "common/power_cut_file_system.h"
#include "engine/open_store.h"
#include "engine/store_test_peer.h"
#include "engine_test_util.h"
#include "saving_open_power_cuts.h"
#include "store/stored_codes.h"
#include "store/vector_bridge.h"
#include "vector/codebook.h"

namespace tq::engine {
namespace {

using testing::key_n;
using testing::MemoryDraft;
using testing::TempDir;

constexpr uint64_t kMemories = 1500;
const char* const kWords[] = {"garden", "invoice", "meeting", "python", "travel", "recipe", "budget", "server"};

// Spread vectors, no two alike, so that codes tell memories apart.
std::vector<float> spread_vector(uint64_t n) {
  std::mt19937 rng(static_cast<uint32_t>(n * 2654435761u + 7));
  std::normal_distribution<float> normal;
  std::vector<float> v(testing::kWidth);
  for (float& x : v) x = normal(rng);
  return v;
}

MemoryDraft memory(uint64_t n, std::vector<float> vector) {
  MemoryDraft m;
  m.text = "memory " + std::to_string(n) + " " + kWords[n % 8] + " " + kWords[(n / 8) % 8];
  m.tags = {n % 3 == 0 ? "three" : "other"};
  m.embedding = std::move(vector);
  return m;
}

EngineStatus commit_memories(Store& s, uint64_t first, uint64_t count, uint64_t vector_seed = 0) {
  store::GroupBuilder group;
  for (uint64_t n = first; n < first + count; ++n)
    group.add(store::record_type::kMemory, key_n(n), testing::memory_body(memory(n, spread_vector(n + vector_seed))));
  TQ_TRY(StoreTestPeer(s).commit(std::move(group)));
  return {};
}

EngineStatus put_codebook(Store& s, uint32_t version) {
  std::vector<std::vector<float>> training;
  for (uint64_t n = 1; n <= 400; ++n) training.push_back(spread_vector(n * version));
  auto trained = vector::Codebook::train(training, testing::test_model_id(), testing::kWidth, 4, 16, version);
  if (!trained.ok()) return make_err(store::engine_error_from(trained.error()));
  TQ_TRY(StoreTestPeer(s).writer().append_group(store::record_type::kCodebook, ObjectKey{},
                                                 store::codebook_record_body(*trained)));
  return {};
}

// What an open built of the sidecar, slot by slot, and how recall answers
// a table of questions with it.
struct Answers {
  std::vector<ObjectKey> keys;
  std::vector<std::vector<uint8_t>> codes;
  // Per question: each candidate's key, distance bits and word rank.
  std::vector<std::vector<std::tuple<ObjectKey, uint32_t, uint32_t>>> recalls;
  bool operator==(const Answers&) const = default;
};

Answers answers_of(Store& s) {
  Answers out;
  const vector::Sidecar& sidecar = StoreTestPeer(s).sidecar();
  out.keys = sidecar.keys();
  for (uint32_t slot = 0; slot < sidecar.size(); ++slot) out.codes.push_back(sidecar.code_at(slot));
  RecallFilter tagged;
  tagged.tags_any = {"three"};
  const struct {
    std::string text;
    uint64_t near;
    uint64_t k;
    RecallFilter filter;
  } questions[] = {
      {"", 7, 10, {}},          {"", 1234, 5, {}},       {"garden", 42, 10, {}},
      {"travel budget", 99, 20, {}}, {"", 3, 10, tagged}, {"server", 777, 1, {}},
  };
  for (const auto& q : questions) {
    auto found = StoreTestPeer(s).recall_plain(q.text, spread_vector(q.near), q.k, q.filter);
    EXPECT_TRUE(found.ok()) << found.error().to_string();
    std::vector<std::tuple<ObjectKey, uint32_t, uint32_t>> list;
    if (found.ok())
      for (const RecallCandidate& c : *found) list.emplace_back(c.key, std::bit_cast<uint32_t>(c.distance), c.text_rank);
    out.recalls.push_back(std::move(list));
  }
  return out;
}

fs::path codes_file(const fs::path& dir) { return dir / store::kStoredCodesName; }

class StoredCodesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto s = testing::open_or_die(dir_.path());
    ASSERT_TRUE(s);
    for (uint64_t first = 1; first <= kMemories; first += 500) ASSERT_TRUE(commit_memories(*s, first, 500).ok());
    ASSERT_TRUE(put_codebook(*s, 1).ok());
  }

  // Opens the store, checks its indexes against its records, and gives
  // what the open did with the codes beside the answers.
  std::pair<OpenCodes, Answers> open_and_answer() {
    auto s = testing::open_or_die(dir_.path());
    if (!s) return {};
    EXPECT_TRUE(StoreTestPeer(*s).sidecar().approximate());
    testing::expect_indexes_agree(*s);
    return {StoreTestPeer(*s).open_codes(), answers_of(*s)};
  }

  // The answers of an open that codes every vector again, with the file
  // as it is put back afterwards.
  Answers rebuilt_answers() {
    std::optional<std::vector<uint8_t>> kept;
    if (fs::exists(codes_file(dir_.path()))) kept = tq::testing::file_bytes(codes_file(dir_.path()));
    fs::remove(codes_file(dir_.path()));
    auto [codes, answers] = open_and_answer();
    EXPECT_EQ(codes.taken, 0u);
    if (kept) store::testing::write_bytes(codes_file(dir_.path()), *kept);
    else fs::remove(codes_file(dir_.path()));
    return answers;
  }

  TempDir dir_;
};

TEST_F(StoredCodesTest, StoreOpenedFromSavedCodesAnswersAsOneCodedAgain) {
  const auto [first, coded] = open_and_answer();
  EXPECT_EQ(first.taken, 0u);
  EXPECT_EQ(first.made, kMemories);
  EXPECT_TRUE(first.saved);
  ASSERT_TRUE(fs::exists(codes_file(dir_.path())));
  EXPECT_EQ(coded.keys.size(), kMemories);

  const auto [second, from_file] = open_and_answer();
  EXPECT_EQ(second.taken, kMemories);
  EXPECT_EQ(second.made, 0u);
  EXPECT_FALSE(second.saved) << "nothing new to save";
  EXPECT_TRUE(from_file == coded);
  EXPECT_TRUE(rebuilt_answers() == from_file);
}

// Each row leaves the saved file unusable; the open lends nothing from it,
// answers as a store coded again, and saves a good file in its place.
TEST_F(StoredCodesTest, UnusableFileLendsNothingAndIsReplaced) {
  const auto damage_bytes = [](std::function<void(std::vector<uint8_t>&)> change) {
    return [change](const fs::path& dir, Store&) {
      std::vector<uint8_t> bytes = tq::testing::file_bytes(codes_file(dir));
      change(bytes);
      store::testing::write_bytes(codes_file(dir), bytes);
    };
  };
  // The change with the checksum made right again, so that only the
  // file's own checks can tell.
  const auto resealed = [](std::function<void(std::vector<uint8_t>&)> change) {
    return [change](std::vector<uint8_t>& b) {
      change(b);
      b.resize(b.size() - 4);
      const uint32_t crc = base::crc32c(b.data(), b.size());
      for (int i = 0; i < 4; ++i) b.push_back(static_cast<uint8_t>(crc >> (8 * i)));
    };
  };
  const struct {
    const char* name;
    std::function<void(const fs::path&, Store&)> damage;
  } rows[] = {
      {"missing", [](const fs::path& dir, Store&) { fs::remove(codes_file(dir)); }},
      {"empty", damage_bytes([](std::vector<uint8_t>& b) { b.clear(); })},
      {"a code's byte flipped", damage_bytes([](std::vector<uint8_t>& b) { b[b.size() / 2] ^= 0x01; })},
      {"the checksum flipped", damage_bytes([](std::vector<uint8_t>& b) { b.back() ^= 0x80; })},
      {"cut short", damage_bytes([](std::vector<uint8_t>& b) { b.resize(b.size() - 30); })},
      {"cut inside its head", damage_bytes([](std::vector<uint8_t>& b) { b.resize(20); })},
      {"a newer format", damage_bytes(resealed([](std::vector<uint8_t>& b) { b[4] += 1; }))},
      {"a count beyond its entries", damage_bytes(resealed([](std::vector<uint8_t>& b) { b[36] += 1; }))},
      {"a code width of another codebook", damage_bytes(resealed([](std::vector<uint8_t>& b) { b[28] += 1; }))},
      {"an entry missing", damage_bytes(resealed([](std::vector<uint8_t>& b) { b.erase(b.end() - 4 - 28, b.end() - 4); }))},
      {"another codebook in force", [](const fs::path&, Store& s) { ASSERT_TRUE(put_codebook(s, 2).ok()); }},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    {
      // A good file first, made by an open that coded everything.
      fs::remove(codes_file(dir_.path()));
      auto s = testing::open_or_die(dir_.path());
      ASSERT_TRUE(s);
      ASSERT_TRUE(StoreTestPeer(*s).open_codes().saved);
      row.damage(dir_.path(), *s);
    }
    const Answers expected = rebuilt_answers();
    const auto [codes, answers] = open_and_answer();
    EXPECT_EQ(codes.taken, 0u);
    EXPECT_EQ(codes.made, kMemories);
    EXPECT_TRUE(codes.saved);
    EXPECT_TRUE(answers == expected);
    const auto [again, same] = open_and_answer();
    EXPECT_EQ(again.taken, kMemories) << "the replaced file lends every code";
    EXPECT_TRUE(same == expected);
  }
}

// Records saved, rewritten and forgotten after the file was written: the
// codes of vectors that changed are coded again, never taken from the file
// for the same key, and a vector saved again unchanged keeps its code.
TEST_F(StoredCodesTest, CodesOfChangedRecordsAreCodedAgain) {
  ASSERT_TRUE(open_and_answer().first.saved);
  {
    auto s = testing::open_or_die(dir_.path());
    ASSERT_TRUE(s);
    ASSERT_TRUE(commit_memories(*s, 1, 50, 100000).ok());  // new vectors under old keys
    ASSERT_TRUE(commit_memories(*s, 51, 10).ok());         // the same vectors again
    store::GroupBuilder forgets;
    for (uint64_t n = 61; n <= 70; ++n) forgets.add(store::record_type::kMemory, key_n(n), testing::tombstone_body());
    ASSERT_TRUE(StoreTestPeer(*s).commit(std::move(forgets)).ok());
    ASSERT_TRUE(commit_memories(*s, kMemories + 1, 100).ok());  // new keys
  }
  const Answers expected = rebuilt_answers();
  const auto [codes, answers] = open_and_answer();
  EXPECT_EQ(codes.made, 150u);
  EXPECT_EQ(codes.taken, kMemories - 50 - 10);
  EXPECT_TRUE(answers == expected);
  EXPECT_TRUE(codes.saved) << "a tenth coded again is worth saving";
  EXPECT_EQ(open_and_answer().first.taken, kMemories + 100 - 10);
}

// The store on a file system that loses power: an open that codes every
// vector and saves them is cut before each of its changing calls, in each
// way a disk can come back; the store then opens with the sidecar and
// answers of one coded again, and its next open lends or saves a whole
// file.
TEST(StoredCodesPowerCutTest, CutWhileSavingLeavesAStoreThatOpens) {
  using tq::testing::PowerCutFileSystem;
  const fs::path dir = "/power-cut/store";
  const auto open_on = [&](PowerCutFileSystem& files) {
    return testing::open_on_file_system(dir, files, kStoreSegmentSizeLimit);
  };

  PowerCutFileSystem base;
  ASSERT_TRUE(base.create_dirs(dir).ok());
  Answers expected;
  {
    auto s = open_on(base);
    ASSERT_TRUE(s.ok()) << s.error().to_string();
    ASSERT_TRUE(commit_memories(**s, 1, 300).ok());
    ASSERT_TRUE(put_codebook(**s, 1).ok());
  }
  uint64_t total = 0;
  {
    PowerCutFileSystem files(base);
    files.reset_count();
    auto s = open_on(files);
    ASSERT_TRUE(s.ok()) << s.error().to_string();
    ASSERT_TRUE(StoreTestPeer(**s).open_codes().saved);
    total = files.count();
    expected = answers_of(**s);
  }
  testing::expect_every_cut_of_a_saving_open_recovers(
      base, total, open_on, [&](Store& store) { return answers_of(store) == expected; },
      [&](Store& store) {
        const OpenCodes& codes = StoreTestPeer(store).open_codes();
        EXPECT_TRUE(codes.taken == 300 || (codes.made == 300 && codes.saved)) << codes.taken << " " << codes.made;
      },
      [&](Store& store) { EXPECT_EQ(StoreTestPeer(store).open_codes().taken, 300u); });
}

}  // namespace
}  // namespace tq::engine
