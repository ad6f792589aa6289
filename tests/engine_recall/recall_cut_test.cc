// An unranked recall reads only the candidates its cut to k can take: on a
// store of tied and nearly tied memories, with pending, superseded,
// forgotten, hidden and filtered ones among the nearest, every query, filter
// and k answers what the recall that reads every candidate answers, in the
// same order with the same distances and word ranks, through the
// unfiltered, the full filtered and the selective gatherings.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>

#include "engine/store_test_peer.h"
#include "recall_fixture.h"

namespace tq::engine {
namespace {

using testing::key_n;
using testing::MemoryDraft;
using testing::RecallStoreTest;

// What a recall answered, field by field, distances as bits.
struct Answer {
  ObjectKey key;
  uint32_t distance_bits;
  uint32_t text_rank;
  std::string text;
  bool operator==(const Answer&) const = default;
};

std::vector<Answer> answers_of(const RecallOutput& out) {
  std::vector<Answer> list;
  for (const RecallCandidate& c : out.candidates) {
    uint32_t bits = 0;
    std::memcpy(&bits, &c.distance, sizeof bits);
    list.push_back(Answer{c.key, bits, c.text_rank, c.text});
  }
  return list;
}

class RecallCutTest : public RecallStoreTest {
 protected:
  // Sixty memories over three directions and four tilts, so that many share
  // a vector (equal distances) and a few sit a float step off one (near
  // ties); texts from a few words, several word for word alike (equal word
  // scores). Among them pending saves, memories a live one supersedes,
  // forgotten ones, a hidden partition's and tagged ones, many of them
  // nearest the queries.
  void SetUp() override {
    RecallStoreTest::SetUp();
    auto other = store().partitions().create("other");
    ASSERT_TRUE(other.ok()) << other.error().to_string();
    other_ = other->id;
    const char* const texts[] = {"walrus plan", "budget memo", "walrus memo budget", "plan plan", "quiet note"};
    for (uint64_t n = 1; n <= 60; ++n) {
      float tilt = 0.05f * static_cast<float>(n % 4);
      if (n % 7 == 0) tilt = std::nextafter(tilt, 1.0f);
      MemoryDraft m = memory(std::string(texts[n % 5]) + (n % 3 == 0 ? "" : " " + std::to_string(n % 6)),
                             axis(n % 3, tilt));
      m.pending = n % 11 == 0;
      if (n % 5 == 0) m.partition = other_;
      if (n % 4 == 0) m.tags = {"kind:hidden"};
      if (n % 13 == 0) {
        put(n, m, {Edge{key_n(n + 100), std::string(kSupersedes)}});
        MemoryDraft newer = memory("walrus plan revised", axis(2, 0.3f));
        newer.edges_out = {Edge{key_n(n), std::string(kSupersedes)}};
        put(n + 100, newer);
      } else {
        put(n, m);
      }
    }
    for (uint64_t n : {17u, 34u, 51u}) forget(n);
    // Nearest of all to a query a little off the first axis, with none of
    // its words, so that fused order puts them behind what both legs found:
    // a pending save and, at the same distance, a memory recall admits.
    MemoryDraft pending = memory("quiet harbour draft", axis(0, -0.01f));
    pending.pending = true;
    put(201, pending);
    put(200, memory("quiet harbour", axis(0, -0.01f)));
  }

  ObjectKey other_;
};

TEST_F(RecallCutTest, EveryQueryFilterAndKAnswersAsTheExhaustiveRecall) {
  const struct {
    std::string text;
    std::vector<float> vector;
  } queries[] = {
      {"walrus plan", axis(0)},
      {"walrus plan", axis(0, -0.01f)},  // the nearest far down the fused order
      {"budget memo", axis(1, 0.05f)},
      {"", axis(2)},
      {"zebra", axis(0, 0.1f)},  // no word hits
      {"plan", {}},              // no vector: words alone
  };
  RecallFilter in_default;
  in_default.partition = ObjectKey{};
  RecallFilter not_hidden_kind;
  not_hidden_kind.tags_none = {"kind:hidden"};
  RecallFilter in_other;
  in_other.partition = other_;
  in_other.tags_none = {"kind:hidden"};
  const struct {
    const char* what;
    RecallFilter filter;
    bool hide_other;
  } filters[] = {
      {"unfiltered", {}, false},
      {"unfiltered, the other partition hidden", {}, true},
      {"the default partition", in_default, false},
      {"without a tag", not_hidden_kind, true},
      {"the other partition without a tag", in_other, false},
  };
  // 0: the full gathering always; 1000: the selective one where it fits.
  for (uint64_t max_keys : {0u, 1000u}) {
    StoreTestPeer(store()).recall_settings().selective_recall_max_keys = max_keys;
    for (const auto& q : queries) {
      for (const auto& f : filters) {
        for (uint64_t k : {1u, 2u, 3u, 4u, 7u, 80u}) {
          RecallOptions options;
          if (f.hide_other) options.hidden_partitions = {other_};
          auto cut = recall(q.text, q.vector, k, f.filter, options);
          ASSERT_TRUE(cut.ok()) << cut.error().to_string();
          // Folding touches connector chunks alone, so on hand-saved memories
          // it changes no answer; it needs every candidate read.
          RecallOptions every = options;
          every.dedupe_identical = true;
          auto exhaustive = recall(q.text, q.vector, k, f.filter, every);
          ASSERT_TRUE(exhaustive.ok()) << exhaustive.error().to_string();
          EXPECT_EQ(answers_of(*cut), answers_of(*exhaustive))
              << "query \"" << q.text << "\", " << f.what << ", k " << k << ", selective cap " << max_keys;
        }
      }
    }
  }
}

}  // namespace
}  // namespace tq::engine
