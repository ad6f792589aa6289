// The full-text index an open saves for the next one: a store opened from it
// searches and recalls exactly as one whose texts were all tokenised again;
// a file that is missing, damaged, cut short, of another format, tokenizer or
// normalisation lends nothing and is replaced; texts changed, forgotten or
// added since are indexed again or taken out; and a power cut while the file
// is written leaves a store that opens as before.
#include <gtest/gtest.h>

#include <bit>
#include <functional>
#include <string>
#include <tuple>
#include <vector>

#include "base/crc32c.h"
#include "common/file_contents.h"
#include "common/power_cut_file_system.h"
#include "engine/open_store.h"
#include "engine/store_test_peer.h"
#include "engine_test_util.h"
#include "fts/fts_image.h"
#include "saving_open_power_cuts.h"
#include "store/stored_text_index.h"

// Apart from the codes' test, which shares this unity batch.
namespace tq::engine::saved_text_test {
namespace {

using testing::key_n;
using testing::MemoryDraft;
using testing::TempDir;

constexpr uint64_t kMemories = 1200;
const char* const kWords[] = {"garden", "invoice", "meeting", "python", "travel", "recipe", "budget", "server",
                              "getUserName42", "Straße", "the", "boxes"};

MemoryDraft memory(uint64_t n, std::string_view variant = "") {
  MemoryDraft m;
  m.text = "memory " + std::to_string(n) + " " + kWords[n % 12] + " " + kWords[(n / 12) % 12] + " " +
           kWords[(n * 7) % 12] + std::string(variant);
  // Some memories without a token, some without a text at all.
  if (n % 97 == 0) m.text = "... !!";
  m.with_text = n % 89 != 0;
  m.embedding = testing::vector_for(n);
  return m;
}

EngineStatus commit_memories(Store& s, uint64_t first, uint64_t count, std::string_view variant = "") {
  store::GroupBuilder group;
  for (uint64_t n = first; n < first + count; ++n)
    group.add(store::record_type::kMemory, key_n(n), testing::memory_body(memory(n, variant)));
  TQ_TRY(StoreTestPeer(s).commit(std::move(group)));
  return {};
}

// How the store answers a table of full-text searches (keys and score bits)
// and of recalls (keys, distance bits and word ranks).
struct Answers {
  std::vector<std::vector<std::pair<ObjectKey, uint32_t>>> searches;
  std::vector<std::vector<std::tuple<ObjectKey, uint32_t, uint32_t>>> recalls;
  size_t documents = 0;
  uint64_t tokens = 0;
  bool operator==(const Answers&) const = default;
};

Answers answers_of(Store& s) {
  Answers out;
  const fts::FtsIndex& index = StoreTestPeer(s).fts();
  out.documents = index.document_count();
  out.tokens = index.total_tokens();
  for (const char* query : {"garden", "travel budget", "memory 42", "user name", "strasse straße", "the boxes",
                            "invoice meeting python server", "changed", "nothing-like-this"}) {
    std::vector<std::pair<ObjectKey, uint32_t>> list;
    for (const fts::KeyScore& hit : index.search(query, false)) list.emplace_back(hit.key, std::bit_cast<uint32_t>(hit.score));
    out.searches.push_back(std::move(list));
  }
  const struct {
    const char* text;
    uint64_t near;
    uint64_t k;
  } questions[] = {{"garden", 42, 10}, {"travel budget", 99, 20}, {"getUserName42", 7, 5}, {"changed", 3, 10}};
  for (const auto& q : questions) {
    auto found = StoreTestPeer(s).recall_plain(q.text, testing::vector_for(q.near), q.k, {});
    EXPECT_TRUE(found.ok()) << found.error().to_string();
    std::vector<std::tuple<ObjectKey, uint32_t, uint32_t>> list;
    if (found.ok())
      for (const RecallCandidate& c : *found) list.emplace_back(c.key, std::bit_cast<uint32_t>(c.distance), c.text_rank);
    out.recalls.push_back(std::move(list));
  }
  return out;
}

fs::path text_file(const fs::path& dir) { return dir / store::kStoredTextIndexName; }

// The file's bytes with its checksum made right again after `change`, so
// that only the file's own checks can tell.
std::function<void(std::vector<uint8_t>&)> resealed(std::function<void(std::vector<uint8_t>&)> change) {
  return [change](std::vector<uint8_t>& b) {
    b.resize(b.size() - 4);
    change(b);
    const uint32_t crc = base::crc32c(b.data(), b.size());
    for (int i = 0; i < 4; ++i) b.push_back(static_cast<uint8_t>(crc >> (8 * i)));
  };
}

// Where the image starts: after the magic, version, identity length and identity.
size_t image_start() { return 4 + 2 + 2 + fts::tokenizer_identity().size(); }

class StoredTextIndexTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto s = testing::open_or_die(dir_.path());
    ASSERT_TRUE(s);
    for (uint64_t first = 1; first <= kMemories; first += 400) ASSERT_TRUE(commit_memories(*s, first, 400).ok());
  }

  // Opens the store, checks its indexes against its records, and gives
  // what the open did with the texts beside the answers.
  std::pair<OpenTexts, Answers> open_and_answer(fts::FtsIndex* index = nullptr) {
    auto s = testing::open_or_die(dir_.path());
    if (!s) return {};
    testing::expect_indexes_agree(*s);
    if (index) *index = StoreTestPeer(*s).fts();
    return {StoreTestPeer(*s).open_texts(), answers_of(*s)};
  }

  // The answers of an open that tokenises every text again, with the file
  // as it is put back afterwards.
  Answers rebuilt_answers(fts::FtsIndex* index = nullptr) {
    std::optional<std::vector<uint8_t>> kept;
    if (fs::exists(text_file(dir_.path()))) kept = tq::testing::file_bytes(text_file(dir_.path()));
    fs::remove(text_file(dir_.path()));
    auto [texts, answers] = open_and_answer(index);
    EXPECT_EQ(texts.taken, 0u);
    if (kept)
      store::testing::write_bytes(text_file(dir_.path()), *kept);
    else
      fs::remove(text_file(dir_.path()));
    return answers;
  }

  TempDir dir_;
};

TEST_F(StoredTextIndexTest, StoreOpenedFromSavedIndexAnswersAsOneTokenisedAgain) {
  fts::FtsIndex built(false), loaded(false);
  const auto [first, tokenised] = open_and_answer(&built);
  const uint64_t texts = first.made;
  EXPECT_EQ(first.taken, 0u);
  EXPECT_GT(texts, kMemories * 9 / 10);
  EXPECT_TRUE(first.saved);
  ASSERT_TRUE(fs::exists(text_file(dir_.path())));

  const auto [second, from_file] = open_and_answer(&loaded);
  EXPECT_EQ(second.taken, texts);
  EXPECT_EQ(second.made, 0u);
  EXPECT_EQ(second.removed, 0u);
  EXPECT_FALSE(second.saved) << "nothing new to save";
  EXPECT_TRUE(from_file == tokenised);
  EXPECT_TRUE(loaded == built) << "the index read back is the one saved";
  EXPECT_GT(from_file.searches[0].size(), 0u);
  EXPECT_TRUE(rebuilt_answers() == from_file);
}

// Each row leaves the saved file unusable; the open lends nothing from it,
// answers as a store tokenised again, and saves a good file in its place.
TEST_F(StoredTextIndexTest, UnusableFileLendsNothingAndIsReplaced) {
  const auto damage_bytes = [](std::function<void(std::vector<uint8_t>&)> change) {
    return [change](const fs::path& dir) {
      std::vector<uint8_t> bytes = tq::testing::file_bytes(text_file(dir));
      change(bytes);
      store::testing::write_bytes(text_file(dir), bytes);
    };
  };
  const struct {
    const char* name;
    std::function<void(const fs::path&)> damage;
  } rows[] = {
      {"missing", [](const fs::path& dir) { fs::remove(text_file(dir)); }},
      {"empty", damage_bytes([](std::vector<uint8_t>& b) { b.clear(); })},
      {"a posting's byte flipped", damage_bytes([](std::vector<uint8_t>& b) { b[b.size() * 2 / 3] ^= 0x01; })},
      {"the checksum flipped", damage_bytes([](std::vector<uint8_t>& b) { b.back() ^= 0x80; })},
      {"cut short", damage_bytes([](std::vector<uint8_t>& b) { b.resize(b.size() - 30); })},
      {"cut inside its head", damage_bytes([](std::vector<uint8_t>& b) { b.resize(6); })},
      {"a newer format", damage_bytes(resealed([](std::vector<uint8_t>& b) { b[4] += 1; }))},
      {"another tokenizer", damage_bytes(resealed([](std::vector<uint8_t>& b) { b[8] += 1; }))},
      {"another normalisation", damage_bytes(resealed([](std::vector<uint8_t>& b) { b[image_start()] ^= 1; }))},
      {"bytes beyond the image", damage_bytes(resealed([](std::vector<uint8_t>& b) { b.push_back(0); }))},
      {"a token total out of step",
       damage_bytes(resealed([](std::vector<uint8_t>& b) { b[image_start() + 1] += 1; }))},
  };
  fts::FtsIndex built(false);
  const Answers expected = rebuilt_answers(&built);
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    // A good file first, made by an open that tokenised everything.
    fs::remove(text_file(dir_.path()));
    ASSERT_TRUE(open_and_answer().first.saved);
    row.damage(dir_.path());

    fts::FtsIndex opened(false);
    const auto [texts, answers] = open_and_answer(&opened);
    EXPECT_EQ(texts.taken, 0u);
    EXPECT_GT(texts.made, 0u);
    EXPECT_TRUE(texts.saved);
    EXPECT_TRUE(answers == expected);
    EXPECT_TRUE(opened == built);
    const auto [again, same] = open_and_answer();
    EXPECT_EQ(again.taken, texts.made) << "the replaced file lends every document";
    EXPECT_TRUE(same == expected);
  }
}

// Records saved, rewritten and forgotten after the file was written: texts
// that changed are tokenised again, never taken from the file for the same
// key, a text saved again unchanged keeps its document, and documents of
// forgotten memories or of memories that lost their text are taken out.
TEST_F(StoredTextIndexTest, ChangedTextsAreIndexedAgain) {
  const OpenTexts first = open_and_answer().first;
  ASSERT_TRUE(first.saved);
  {
    auto s = testing::open_or_die(dir_.path());
    ASSERT_TRUE(s);
    ASSERT_TRUE(commit_memories(*s, 1, 50, " changed").ok());  // new texts under old keys
    ASSERT_TRUE(commit_memories(*s, 51, 10).ok());             // the same texts again
    store::GroupBuilder forgets;
    for (uint64_t n = 61; n <= 70; ++n) forgets.add(store::record_type::kMemory, key_n(n), testing::tombstone_body());
    ASSERT_TRUE(StoreTestPeer(*s).commit(std::move(forgets)).ok());
    MemoryDraft textless = memory(71);
    textless.with_text = false;
    store::GroupBuilder lost;
    lost.add(store::record_type::kMemory, key_n(71), testing::memory_body(textless));
    ASSERT_TRUE(StoreTestPeer(*s).commit(std::move(lost)).ok());
    ASSERT_TRUE(commit_memories(*s, kMemories + 1, 100).ok());  // new keys
  }
  // Keys 1..71 hold no multiple of 89 (no text) and no multiple of 97.
  fts::FtsIndex rebuilt(false);
  const Answers expected = rebuilt_answers(&rebuilt);
  const auto [texts, answers] = open_and_answer();
  EXPECT_EQ(texts.made, 50u + 100u - 1u) << "the new keys hold one memory without a text";
  EXPECT_EQ(texts.taken, first.made - 50 - 10 - 1);
  EXPECT_EQ(texts.removed, 11u);
  EXPECT_TRUE(answers == expected);
  EXPECT_FALSE(answers.searches[7].empty()) << "the changed texts are found";
  EXPECT_TRUE(texts.saved) << "a tenth indexed again is worth saving";
  fts::FtsIndex reloaded(false);
  const auto [again, same] = open_and_answer(&reloaded);
  EXPECT_EQ(again.taken, texts.taken + texts.made);
  EXPECT_EQ(again.made, 0u);
  EXPECT_TRUE(same == expected);
}

// Memories forgotten, whose words no other memory holds, leave free
// document and term numbers behind: the file saved then holds them, reads
// back as the index the open had (a free term's postings are empty), and
// the next open takes every document from it.
TEST_F(StoredTextIndexTest, FileWithTextsTakenOutReadsBackWhole) {
  ASSERT_TRUE(open_and_answer().first.saved);
  {
    auto s = testing::open_or_die(dir_.path());
    ASSERT_TRUE(s);
    store::GroupBuilder forgets;
    for (uint64_t n = 1; n <= 100; ++n) forgets.add(store::record_type::kMemory, key_n(n), testing::tombstone_body());
    ASSERT_TRUE(StoreTestPeer(*s).commit(std::move(forgets)).ok());
  }
  fts::FtsIndex opened(false);
  const auto [texts, answers] = open_and_answer(&opened);
  EXPECT_GT(texts.removed, 90u);
  ASSERT_TRUE(texts.saved);
  const std::optional<fts::FtsIndex> saved =
      store::load_stored_text_index(dir_.path(), false, store::FileSystem::real());
  ASSERT_TRUE(saved);
  EXPECT_TRUE(*saved == opened);
  const auto [again, same] = open_and_answer();
  EXPECT_EQ(again.taken, texts.taken + texts.made);
  EXPECT_EQ(again.made, 0u);
  EXPECT_TRUE(same == answers);
}

// The store on a file system that loses power: an open that tokenises every
// text and saves the index is cut before each of its changing calls, in each
// way a disk can come back; the store then opens with the answers of one
// tokenised again, and its next open lends or saves a whole file.
TEST(StoredTextIndexPowerCutTest, CutWhileSavingLeavesAStoreThatOpens) {
  using tq::testing::PowerCutFileSystem;
  const fs::path dir = "/power-cut/store";
  const auto open_on = [&](PowerCutFileSystem& files) {
    return testing::open_on_file_system(dir, files, kStoreSegmentSizeLimit);
  };
  constexpr uint64_t kCutMemories = 200;

  PowerCutFileSystem base;
  ASSERT_TRUE(base.create_dirs(dir).ok());
  {
    auto s = open_on(base);
    ASSERT_TRUE(s.ok()) << s.error().to_string();
    ASSERT_TRUE(commit_memories(**s, 1, kCutMemories).ok());
  }
  // The open of the empty store had nothing to save.
  ASSERT_FALSE(base.stat(dir / store::kStoredTextIndexName)->exists);
  Answers expected;
  uint64_t texts = 0;
  uint64_t total = 0;
  {
    PowerCutFileSystem files(base);
    files.reset_count();
    auto s = open_on(files);
    ASSERT_TRUE(s.ok()) << s.error().to_string();
    ASSERT_TRUE(StoreTestPeer(**s).open_texts().saved);
    texts = StoreTestPeer(**s).open_texts().made;
    total = files.count();
    expected = answers_of(**s);
  }
  testing::expect_every_cut_of_a_saving_open_recovers(
      base, total, open_on, [&](Store& store) { return answers_of(store) == expected; },
      [&](Store& store) {
        const OpenTexts& t = StoreTestPeer(store).open_texts();
        EXPECT_TRUE(t.taken == texts || (t.made == texts && t.saved)) << t.taken << " " << t.made;
      },
      [&](Store& store) { EXPECT_EQ(StoreTestPeer(store).open_texts().taken, texts); });
}

}  // namespace
}  // namespace tq::engine::saved_text_test
